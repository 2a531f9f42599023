// The settings file as both programs read it: the service's trimming typed reader and the tool's
// text reader, over arbitrary bytes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Settings.h"

namespace {

// The tool's reader takes a file: one in a directory of this run's own, removed when it ends, so
// runs side by side never share it and none leaves it behind. The name is constructed before the
// handler that removes the directory is registered, so it outlives that handler.
std::string ownDirectory;

const std::filesystem::path& SettingsFile() {
    static const std::filesystem::path file = [] {
        ownDirectory = (std::filesystem::temp_directory_path() / "fuzz_settings.XXXXXX").string();
        if (::mkdtemp(ownDirectory.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ownDirectory, ignored);
        });
        return std::filesystem::path(ownDirectory) / kSettingsFileName;
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ConfiguratorSettings settings;
    try {
        std::istringstream in(text);
        ParseServiceSettings(in, settings);
    } catch (...) {
    }
    AtoiSaturating(text);

    {
        std::ofstream out(SettingsFile(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    ConfiguratorSettingsTexts texts;
    if (ReadSettingsTexts(SettingsFile(), texts)) FormatSettingsTexts(texts);
    return 0;
}
