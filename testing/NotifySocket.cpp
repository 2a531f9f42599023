/*
 * Makes a temporary directory, names a socket in it through NOTIFY_SOCKET, and binds a Unix
 * datagram socket there. Next waits for one datagram. Within calls Next again and again with
 * whatever time is left, until its window ends. The destructor unsets the variable, closes the
 * socket and removes the directory.
 */
#include "vdmtest/NotifySocket.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "vdmtest/TempFiles.h"

namespace vdmtest {

// In the test's own temporary directory. A path too long for sockaddr_un is never cut short
// (that would bind somewhere else): the listener is left unbound, which the test asserts on.
NotifyListener::NotifyListener() {
    try {
        dir = MakeTempDir("vdmnotify").string();
    } catch (const std::exception&) {
        return;
    }
    path = dir + "/notify";
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    sockaddr_un address{};
    // ">=" keeps one byte of sun_path for the terminating NUL.
    if (path.size() >= sizeof address.sun_path) return;
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

NotifyListener::~NotifyListener() {
    ::unsetenv("NOTIFY_SOCKET");
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

std::string NotifyListener::Next(std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and an error (-1) both give "". With fd -1, poll ignores the entry and waits
    // out the whole timeout.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buffer[4096];
    // A datagram longer than 4096 bytes is cut to that size.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> NotifyListener::Within(std::chrono::milliseconds window) {
    std::vector<std::string> messages;
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
        // duration_cast truncates, so under a millisecond left counts as 0 and ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return messages;
        std::string message = Next(left);
        // Empty results, from a timeout or an empty datagram, are not collected.
        if (!message.empty()) messages.push_back(std::move(message));
    }
}

}  // namespace vdmtest
