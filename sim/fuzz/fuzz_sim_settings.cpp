// Settings lines and control commands of the simulated scanner, as a file or a client sends them.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "SimScanner.h"

namespace {

// `status_file` names a file the scanner writes; a fuzzer-made name could be any path the user may
// write. A line that could set it (as a setting or through `set`) sets a fixed name instead,
// relative to the working directory, which scripts/fuzz makes the run's own temporary one. The
// key is compared in lower case after trimming, so a line without these letters in it, in any
// case, cannot reach the setting.
bool MayNameStatusFile(std::string line) {
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return line.find("status_file") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Scanner& scanner = sim::Scanner::Get();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        if (MayNameStatusFile(line)) {
            scanner.Apply("status_file = sim-status");
        } else {
            scanner.Apply(line);
            scanner.ApplyCommand(line);
        }
        start = end + 1;
    }
    scanner.Reset();
    return 0;
}
