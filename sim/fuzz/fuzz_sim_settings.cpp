// Settings lines and control commands of the simulated scanner, as a file or a client sends them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "SimScanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Scanner& scanner = sim::Scanner::Get();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        scanner.Apply(line);
        scanner.ApplyCommand(line);
        start = end + 1;
    }
    scanner.Reset();
    return 0;
}
