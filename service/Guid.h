#pragma once
// Request identifiers for the DM link: a fresh GUID in its upper-case text form.

#include <cstdint>
#include <functional>
#include <string>

struct Guid {
    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};
};

// Fills guid with a new random GUID from libuuid; false when none could be made.
bool PlatformCreateGuid(Guid& guid);

// Replaces the GUID source (tests: a fixed value, or a failing one); an empty function restores
// the platform's generator.
using GuidSource = std::function<bool(Guid&)>;
void SetGuidSource(GuidSource source);

// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" of the GUID's fields.
std::string FormatGuid(const Guid& guid);

// A new request identifier, or the empty text when no GUID can be generated.
std::string CreateRequestId();
