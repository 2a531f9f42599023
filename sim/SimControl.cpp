// The control socket of the simulated scanner: one command per line, answered by "ok",
// "ok <status>" or "error <text>".

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "SimScanner.h"

namespace sim {

namespace {

// Strips trailing carriage returns and spaces, so lines that end in CRLF are accepted. "status" is
// answered here; every other line goes to Scanner::ApplyCommand, whose empty result means success.
std::string Answer(const std::string& line) {
    std::string command = line;
    while (!command.empty() && (command.back() == '\r' || command.back() == ' '))
        command.pop_back();
    if (command == "status") return "ok " + Scanner::Get().StatusText() + "\n";
    const std::string error = Scanner::Get().ApplyCommand(command);
    return error.empty() ? "ok\n" : "error " + error + "\n";
}

// MSG_NOSIGNAL makes a send to a client that has gone away return an error instead of raising
// SIGPIPE. On any error or zero-byte send, the rest of the answer is dropped.
void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// On any failure (a path too long for sun_path, or a failing pipe, socket, bind or listen), the
// constructor returns without starting the thread, and the simulator runs without a control
// socket.
ControlServer::ControlServer(std::string socketPath) : path(std::move(socketPath)) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) return;
    if (::pipe2(wakeFds, O_CLOEXEC) != 0) return;
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0) {
        ::close(fd);
        fd = -1;
        return;
    }
    // The thread is started last, once fd is listening, because Run polls both fd and the wake
    // pipe.
    thread = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// request_stop alone cannot wake a poll that has no time-out, so one byte is written to the wake
// pipe. Nothing ever reads that byte, so both of Run's loops see the pipe readable and leave.
ControlServer::~ControlServer() {
    if (thread.joinable()) {
        thread.request_stop();
        const char wake = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFds[1], &wake, 1);
        thread.join();
    }
    if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
    }
    for (int w : wakeFds) {
        if (w >= 0) ::close(w);
    }
}

// Serves one client at a time. A second connection waits in the listen backlog of 4 until the
// current client closes.
void ControlServer::Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string pending;
        bool open = true;
        while (open && !stop.stop_requested()) {
            pollfd cfds[2] = {{client, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
            if (::poll(cfds, 2, -1) < 0) continue;
            if (cfds[1].revents) break;
            char buffer[512];
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            if (pending.size() > 4096) break;  // nobody sends commands that long
            // Answers each complete line in the order received. A trailing partial line stays in
            // `pending` until more bytes arrive.
            for (auto eol = pending.find('\n'); eol != std::string::npos;
                 eol = pending.find('\n')) {
                WriteAll(client, Answer(pending.substr(0, eol)));
                pending.erase(0, eol + 1);
            }
        }
        ::close(client);
    }
}

}  // namespace sim
