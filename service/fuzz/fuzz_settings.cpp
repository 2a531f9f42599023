// The settings file as both programs read it: the service's trimming typed reader and the tool's
// text reader, over arbitrary bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ConfiguratorSettings settings;
    try {
        std::istringstream in(text);
        ParseServiceSettings(in, settings);
    } catch (...) {
    }
    AtoiSaturating(text);

    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("fuzz_settings." + std::to_string(getpid()));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ConfiguratorSettingsTexts texts;
    if (ReadSettingsTexts(file, texts)) FormatSettingsTexts(texts);
    return 0;
}
