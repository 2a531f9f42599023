#include "KeyFile.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vdm::keys {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::string KeyFilePath() {
    if (const char* env = std::getenv("VDM_KEY_FILE"); env != nullptr && *env != '\0') return env;
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&KeyFilePath), &info) != 0 &&
        info.dli_fname != nullptr) {
        std::string module = info.dli_fname;
        const auto slash = module.rfind('/');
        if (slash != std::string::npos) return module.substr(0, slash + 1) + "vdm_keys.txt";
    }
    return "vdm_keys.txt";
}

std::optional<std::vector<std::uint8_t>> ReadKeyFrom(const std::string& path, std::string_view name,
                                                     std::size_t length) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#') continue;
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || Trim(text.substr(0, eq)) != name) continue;
        const std::string_view hex = Trim(text.substr(eq + 1));
        if (hex.size() != length * 2) return std::nullopt;
        std::vector<std::uint8_t> key(length);
        for (std::size_t i = 0; i < length; ++i) {
            const int hi = HexValue(hex[2 * i]);
            const int lo = HexValue(hex[2 * i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        return key;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ReadKey(std::string_view name, std::size_t length) {
    return ReadKeyFrom(KeyFilePath(), name, length);
}

}  // namespace vdm::keys
