/*
 * Reads a stored protected code into a deserialised template, and stamps or checks its guard
 * words. Decoding treats a zero mask area as the empty template. Otherwise it takes the first
 * stored block as the mask seed, opens the code with the keys, and XOR-masks blocks 0 to
 * kMaskBlock with the key built from that seed.
 */
#include "template.h"

#include <cstring>

#include "protection.h"

namespace voq3 {

void make_mask_key(const uint8_t seed[kBlockSize], uint8_t key[kMaskKeySize]) {
    std::memcpy(key, seed, kBlockSize);
    // With the seed repeated, xor_mask_block reads the key up to byte 8(j+1)+128, which is exactly
    // 216 at block 10.
    std::memcpy(key + kBlockSize, seed, kMaskKeySize - kBlockSize);
}

bool is_empty_template(const uint8_t* code) {
    uint64_t any = 0;
    // Only the mask area after the ten code blocks decides; the code blocks may hold anything.
    for (size_t i = 10 * kBlockSize; i < kPlainCodeSize; i += 8) {
        uint64_t word;
        std::memcpy(&word, code + i, 8);
        any |= word;
    }
    return any == 0;
}

bool decode_protected_code(const EngineKeys& keys, DeserializedFeatures* object,
                           const uint8_t* data, size_t length) {
    if (length != kProtectedCodeSize) return false;
    std::memcpy(object->code, data, kProtectedCodeSize);
    // The empty code stays all zero, unmasked and with a zero seed, so is_empty_template still
    // recognises the decoded object.
    if (is_empty_template(object->code)) {
        std::memset(object->code, 0, sizeof object->code);
        std::memset(object->maskSeed, 0, sizeof object->maskSeed);
        return true;
    }
    // The seed is copied before open_protected_code rewrites the buffer.
    std::memcpy(object->maskSeed, object->code, kBlockSize);
    const size_t opened = open_protected_code(keys, object->code, kProtectedCodeSize);
    uint8_t key[kMaskKeySize];
    make_mask_key(object->maskSeed, key);
    // Masking runs even when opening fails; only the return value reports the failure.
    for (int j = 0; j <= kMaskBlock; ++j) {
        uint8_t* block = object->code + j * kBlockSize;
        xor_mask_block(block, key, j, block);
    }
    return opened == kPlainCodeSize;
}

void set_guards(const EngineKeys& keys, DeserializedFeatures* object) {
    object->headGuard[0] = keys.guards[0];
    object->headGuard[1] = keys.guards[1];
    object->tailGuard[0] = keys.guards[2];
    object->tailGuard[1] = keys.guards[3];
}

bool guards_hold(const EngineKeys* keys, const DeserializedFeatures* object) {
    return keys != nullptr && object->headGuard[0] == keys->guards[0] &&
           object->headGuard[1] == keys->guards[1] && object->tailGuard[0] == keys->guards[2] &&
           object->tailGuard[1] == keys->guards[3];
}

}  // namespace voq3
