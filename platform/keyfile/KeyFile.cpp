/*
 * Reads named binary keys from a text key file of "name = hex" lines. KeyFilePath picks the file
 * from $VDM_KEY_FILE or the directory of the module holding the code, and ReadKey passes that path
 * to ReadKeyFrom. ReadKeyFrom reads the whole file with POSIX calls, takes the first non-comment
 * line whose trimmed name matches, and decodes its hex digits. On failure it returns nothing and,
 * when asked, writes the reason to `problem`.
 */
#include "KeyFile.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace vdm::keys {
namespace {

// Returns -1 for any non-hex character, which makes the caller reject the whole key.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An all-blank input gives an empty view. Stripping '\r' lets files with CRLF line ends parse.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// The whole file, or the errno of the call that failed. POSIX calls rather than a stream: a
// stream opens a directory without complaint and keeps the system's reason to itself.
bool ReadWhole(const std::string& path, std::string& text, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    char buffer[4096];
    for (;;) {
        // A directory opens without error and fails here with EISDIR, so its reason is reported
        // too. EINTR is retried.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

// When `problem` is null nothing is written. A successful read never calls this, so the caller's
// text stays unchanged.
void Tell(std::string* problem, std::string text) {
    if (problem != nullptr) *problem = std::move(text);
}

}  // namespace

std::string KeyFilePath() {
    return KeyFilePathOf(reinterpret_cast<const void*>(&KeyFilePath));
}

std::string KeyFilePathOf(const void* address) {
    // An empty variable counts as unset.
    if (const char* env = std::getenv("VDM_KEY_FILE"); env != nullptr && *env != '\0') return env;
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
        std::string module = info.dli_fname;
        const auto slash = module.rfind('/');
        // A module name without a slash falls back to the bare name, which resolves against the
        // working directory.
        if (slash != std::string::npos) return module.substr(0, slash + 1) + "vdm_keys.txt";
    }
    return "vdm_keys.txt";
}

std::optional<std::vector<std::uint8_t>> ReadKeyFrom(const std::string& path, std::string_view name,
                                                     std::size_t length, std::string* problem) {
    std::string content;
    int error = 0;
    if (!ReadWhole(path, content, error)) {
        Tell(problem, path + ": " + std::strerror(error));
        return std::nullopt;
    }
    std::istringstream in(content);
    std::string line;
    int number = 0;
    // Only the first line naming the key counts: if it is malformed, the read fails even when a
    // later line is good. `number` counts every line from 1, including comments and blanks.
    while (std::getline(in, line)) {
        ++number;
        std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#') continue;
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || Trim(text.substr(0, eq)) != name) continue;
        const std::string_view hex = Trim(text.substr(eq + 1));
        const std::string bad = path + ", line " + std::to_string(number) + ": key \"" +
                                std::string(name) + "\" is not " + std::to_string(length) +
                                " bytes in hexadecimal";
        // Length 3 needs exactly 6 digits: "A0b1C2" gives A0 B1 C2.
        if (hex.size() != length * 2) {
            Tell(problem, bad);
            return std::nullopt;
        }
        std::vector<std::uint8_t> key(length);
        for (std::size_t i = 0; i < length; ++i) {
            const int hi = HexValue(hex[2 * i]);
            const int lo = HexValue(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                Tell(problem, bad);
                return std::nullopt;
            }
            // For example, 'A','0' gives 10 * 16 + 0 = 160.
            key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        return key;
    }
    Tell(problem, path + ": no key \"" + std::string(name) + "\"");
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ReadKey(std::string_view name, std::size_t length) {
    // No problem text is gathered on this path.
    return ReadKeyFrom(KeyFilePath(), name, length);
}

}  // namespace vdm::keys
