#pragma once
// Keys the system would otherwise build in are read from a key file installed beside the
// libraries: "name = hex bytes" per line, '#' starts a comment.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vdm::keys {

// $VDM_KEY_FILE when set, else "vdm_keys.txt" in the directory of the module holding this code.
std::string KeyFilePath();

// The named key, or nothing when the file or the key is missing, malformed or of another length.
std::optional<std::vector<std::uint8_t>> ReadKey(std::string_view name, std::size_t length);
std::optional<std::vector<std::uint8_t>> ReadKeyFrom(const std::string& path, std::string_view name,
                                                     std::size_t length);

}  // namespace vdm::keys
