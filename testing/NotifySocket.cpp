#include "vdmtest/NotifySocket.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace vdmtest {

// Under /tmp rather than $TMPDIR: a socket's path must fit sockaddr_un.
NotifyListener::NotifyListener() {
    char pattern[] = "/tmp/vdmnotifyXXXXXX";
    dir = ::mkdtemp(pattern);
    path = dir + "/notify";
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
}

NotifyListener::~NotifyListener() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string NotifyListener::Next(std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> NotifyListener::Within(std::chrono::milliseconds window) {
    std::vector<std::string> messages;
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return messages;
        std::string message = Next(left);
        if (!message.empty()) messages.push_back(std::move(message));
    }
}

}  // namespace vdmtest
