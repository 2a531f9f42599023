/*
 * Makes the request identifiers of the DM link: CreateRequestId takes a copy of the current GUID
 * source under its lock, calls it (or libuuid when it is empty) outside the lock and formats the
 * result. SetGuidSource swaps the source at any time.
 */
#include "Guid.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_sourceLock;
GuidSource g_source;

}  // namespace

bool PlatformCreateGuid(Guid& guid) {
    uuid_t raw;
    uuid_generate_random(raw);
    // libuuid gives the bytes in network order, the order of the text form.
    guid.Data1 = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) | (uint32_t{raw[2]} << 8) |
                 uint32_t{raw[3]};
    guid.Data2 = static_cast<uint16_t>((raw[4] << 8) | raw[5]);
    guid.Data3 = static_cast<uint16_t>((raw[6] << 8) | raw[7]);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = raw[8 + i];
    // A GUID that comes out all zero counts as a failure, so CreateRequestId returns the empty
    // text.
    return !uuid_is_null(raw);
}

void SetGuidSource(GuidSource source) {
    std::lock_guard lk(g_sourceLock);
    g_source = std::move(source);
}

std::string FormatGuid(const Guid& g) {
    char buf[250] = {};
    std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                  static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::string CreateRequestId() {
    GuidSource source;
    {
        std::lock_guard lk(g_sourceLock);
        // Only the copy is made under the lock, so a slow or blocking source never holds up
        // SetGuidSource or other callers.
        source = g_source;
    }
    Guid guid;
    bool ok = source ? source(guid) : PlatformCreateGuid(guid);
    return ok ? FormatGuid(guid) : std::string();
}
