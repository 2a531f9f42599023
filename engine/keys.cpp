/*
 * Loads three 16-byte template keys and four guard words from a key file into an EngineKeys.
 * load_engine_keys fills a local copy through LoadFrom and copies it out only on success, wiping
 * the local either way. engine_keys does this once for the installed key file and caches the
 * outcome, including a failure.
 */
#include "keys.h"

#include <cstring>
#include <optional>

#include "KeyFile.h"
#include "aes128.h"

namespace voq3 {
namespace {

bool LoadFrom(const std::string& path, EngineKeys* keys) {
    auto tag = vdm::keys::ReadKeyFrom(path, "template_key_1", 16);
    auto cipher = vdm::keys::ReadKeyFrom(path, "template_key_2", 16);
    auto features = vdm::keys::ReadKeyFrom(path, "template_key_3", 16);
    const auto guards = vdm::keys::ReadKeyFrom(path, "template_guard_words", 16);
    // The destructor runs on every return below, so the three key vectors are wiped whether
    // loading succeeds or fails.
    struct Wipe {
        std::optional<std::vector<uint8_t>>* keys[3];
        ~Wipe() {
            for (auto* k : keys) {
                if (*k) secure_wipe(k->value().data(), k->value().size());
            }
        }
    } wipe{{&tag, &cipher, &features}};
    if (!tag || !cipher || !features || !guards) return false;
    std::memcpy(keys->tagKey, tag->data(), 16);
    std::memcpy(keys->cipherKey, cipher->data(), 16);
    std::memcpy(keys->featuresKey, features->data(), 16);
    for (int i = 0; i < 4; ++i) {
        const uint8_t* b = guards->data() + 4 * i;
        // Little-endian: bytes 01 02 00 00 give 0x0201. The top byte is widened first so that a
        // value of 0x80 or more is not shifted into the sign bit of an int.
        keys->guards[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t{b[3]} << 24);
        // Keys already copied stay only in the caller's staging struct, which load_engine_keys
        // drops on false.
        if (keys->guards[i] == 0) return false;
    }
    return true;
}

}  // namespace

bool load_engine_keys(const std::string& path, EngineKeys* keys) {
    try {
        EngineKeys loaded{};
        const bool ok = LoadFrom(path, &loaded);
        if (ok) *keys = loaded;
        secure_wipe(&loaded, sizeof loaded);
        return ok;
    } catch (...) {
        return false;
    }
}

const EngineKeys* engine_keys() {
    // The lambda runs once, on the first call; a failed load is cached as nullopt and the file is
    // not read again.
    static const std::optional<EngineKeys> keys = []() -> std::optional<EngineKeys> {
        EngineKeys k{};
        try {
            if (load_engine_keys(vdm::keys::KeyFilePath(), &k)) return k;
        } catch (...) {
        }
        return std::nullopt;
    }();
    return keys ? &*keys : nullptr;
}

}  // namespace voq3
