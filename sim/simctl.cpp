// Sends one command to a running simulated scanner's control socket and prints the answer.
// Usage: simctl [--socket PATH] COMMAND...   (PATH defaults to $VDM_SIM_SOCKET)

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string path;
    if (const char* env = std::getenv("VDM_SIM_SOCKET")) path = env;
    int first = 1;
    // The option is recognised only as the first argument, and argc > 2 ensures its value exists.
    if (argc > 2 && std::strcmp(argv[1], "--socket") == 0) {
        path = argv[2];
        first = 3;
    }
    // Usage errors exit with 2; connection, write and answer failures exit with 1.
    if (path.empty() || first >= argc) {
        std::fprintf(
            stderr,
            "usage: simctl [--socket PATH] COMMAND...\n"
            "  e.g. simctl plug left | unplug right | plug both | stall left on | status\n");
        return 2;
    }
    std::string command;
    // The arguments become one newline-terminated line, since the server reads one command per
    // line.
    for (int i = first; i < argc; ++i) {
        if (!command.empty()) command += ' ';
        command += argv[i];
    }
    command += '\n';

    sockaddr_un address{};
    // The path needs room for its NUL, which the copy includes, so a path as long as sun_path is
    // refused.
    if (path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "simctl: socket path too long\n");
        return 2;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr, "simctl: cannot connect to %s\n", path.c_str());
        return 1;
    }
    if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        std::fprintf(stderr, "simctl: write failed\n");
        return 1;
    }
    std::string answer;
    char buffer[512];
    // Reads until the first newline of the one-line reply, end of file or an error.
    while (answer.find('\n') == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::fputs(answer.c_str(), stdout);
    // The exit status is 0 only when the reply starts with "ok"; rfind at position 0 tests the
    // prefix.
    return answer.rfind("ok", 0) == 0 ? 0 : 1;
}
