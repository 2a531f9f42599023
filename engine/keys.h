#pragma once
// The template keys and guard words differ per deployment, so they come from the key file (read
// once, never logged) rather than from the code.

#include <cstdint>
#include <string>

namespace voq3 {

struct EngineKeys {
    uint8_t tagKey[16];       // tag of the plain iris code
    uint8_t cipherKey[16];    // enciphers the iris code
    uint8_t featuresKey[16];  // tag of the whole features blob
    uint32_t guards[4];       // head guard words, then tail guard words
};

// The keys of the installed key file, or null when it is missing or malformed. Read on first use.
const EngineKeys* engine_keys();

// Reads the keys from one file: template_key_1..3 and template_guard_words (16 bytes, four
// little-endian words, none of them zero so that cleared memory never passes for a template).
bool load_engine_keys(const std::string& path, EngineKeys* keys);

}  // namespace voq3
