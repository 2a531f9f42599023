#pragma once
// The deserialised template keeps its deciphered code XOR-masked, so that the plain code exists
// only briefly inside a comparison.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "keys.h"
#include "records.h"

namespace voq3 {

constexpr size_t kMaskKeySize = 216;  // the seed, then its first 88 bytes again

// Byte b of block j is XORed with seed[b] ^ seed[(b + 8j + 8) mod 128]; applying it twice restores
// the block. `src` and `dst` may be the same block.
inline void xor_mask_block(const uint8_t* src, const uint8_t key[kMaskKeySize], int j,
                           uint8_t* dst) {
    // Word k of block j meets seed words k and k + j + 1; the key repeats the seed so that the
    // second never wraps.
    const uint8_t* other = key + 8 * (j + 1);
#pragma GCC unroll 16
    for (size_t k = 0; k < kBlockSize; k += 8) {
        uint64_t v, a, b;
        std::memcpy(&v, src + k, 8);
        std::memcpy(&a, key + k, 8);
        std::memcpy(&b, other + k, 8);
        v ^= a ^ b;
        std::memcpy(dst + k, &v, 8);
    }
}
void make_mask_key(const uint8_t seed[kBlockSize], uint8_t key[kMaskKeySize]);

// True when stored bytes 1280..1407 of a 1424-byte code are all zero.
bool is_empty_template(const uint8_t* code);

// Takes one 1424-byte protected code into the object's code and seed (not its guards or versions).
// An empty code clears both and succeeds without a tag check; otherwise the code is deciphered,
// masked and accepted only when its tag holds.
bool decode_protected_code(const EngineKeys& keys, DeserializedFeatures* object,
                           const uint8_t* data, size_t length);

// Guard words say "filled by this engine": the head pair at the start, the tail pair at the end.
void set_guards(const EngineKeys& keys, DeserializedFeatures* object);
bool guards_hold(const EngineKeys* keys, const DeserializedFeatures* object);

}  // namespace voq3
