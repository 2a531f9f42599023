#pragma once
// VDMConfig.xml: the ten settings of the service. The service reads them typed over its defaults;
// the configuration tool keeps them as ten texts and writes the file in its fixed CRLF form.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

inline constexpr const char* kSettingsFileName = "VDMConfig.xml";
inline constexpr const char* kSettingsRootElement = "ConfiguratorSettings";

// The service's typed settings, with their defaults.
struct ConfiguratorSettings {
    std::string VDMServiceName;
    std::string VDMIPAddress = "127.0.0.1";
    std::string DMIPAddress = "127.0.0.1";
    uint16_t DMSocketPort = 4401;
    uint16_t ImageContrast = 135;
    uint16_t ImageQuality = 60;
    uint16_t SensorTimeOut = 0;  // seconds; 0 means no timeout
    uint16_t XmlSocketServerPort = 1501;
    uint16_t VideoSocketServerPort = 1502;
    uint16_t SampleSocketServerPort = 1503;
};

// The tool's view: ten texts in the file's key order, empty when absent.
struct ConfiguratorSettingsTexts {
    std::string VDMServiceName;
    std::string VDMIPAddress;
    std::string DMIPAddress;
    std::string DMSocketPort;
    std::string XmlSocketServerPort;
    std::string VideoSocketServerPort;
    std::string SampleSocketServerPort;
    std::string ImageContrast;
    std::string ImageQuality;
    std::string SensorTimeOut;

    bool operator==(const ConfiguratorSettingsTexts&) const = default;
};

// Decimal text read the way atoi reads it (leading blanks, one sign, digits up to the first other
// character, 0 without digits), saturating at the 32-bit limits.
int32_t AtoiSaturating(const std::string& text);

// Service reading: white space trimmed, known keys over the current values, last duplicate wins.
// Throws (Boost or standard exceptions) when the document is not well-formed or has no top-level
// ConfiguratorSettings; `settings` is then left as it was.
void ParseServiceSettings(std::istream& in, ConfiguratorSettings& settings);
void ReadServiceSettingsFile(const std::filesystem::path& file, ConfiguratorSettings& settings);

// Tool reading: white space kept, no conversion. False when the file is missing or unreadable;
// all ten texts are then empty.
bool ReadSettingsTexts(const std::filesystem::path& file, ConfiguratorSettingsTexts& texts);
// The exact file form: declaration, the element, all ten keys, CRLF after every line.
std::string FormatSettingsTexts(const ConfiguratorSettingsTexts& texts);
// Writes the file form through a temporary file and a rename, so a failed write never leaves a
// truncated file. False when the file could not be written.
bool WriteSettingsTexts(const std::filesystem::path& file, const ConfiguratorSettingsTexts& texts);
