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

// The same rule for the module that holds `address` (a function of it): the path a library such
// as the capture SDK uses, asked from another module.
std::string KeyFilePathOf(const void* address);

// The named key, or nothing when the file or the key is missing, malformed or of another length.
// With `problem`, a failure also says why: the path and the system's reason for a file that cannot
// be read ("/etc/x/vdm_keys.txt: Permission denied"), the path, line and key for a bad entry.
std::optional<std::vector<std::uint8_t>> ReadKey(std::string_view name, std::size_t length);
std::optional<std::vector<std::uint8_t>> ReadKeyFrom(const std::string& path, std::string_view name,
                                                     std::size_t length,
                                                     std::string* problem = nullptr);

}  // namespace vdm::keys
