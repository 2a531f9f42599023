/*
 * Tests the template-side handling of a protected code. The first test covers the XOR mask derived
 * from a seed block, and checks that masking is its own inverse. The second covers
 * decode_protected_code: it opens the stored code, keeps the first enciphered block as mask seed,
 * and holds the code masked rather than plain. The third covers the rule that a zero last stored
 * block means an empty template. Keys come from testing::TestKeys().
 */
#include "template.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "EngineTesting.h"
#include "protection.h"

namespace voq3 {
namespace {

TEST(Masking, MatchesTheByteFormulaAndUndoesItself) {
    std::mt19937 rng(2);
    uint8_t seed[kBlockSize], key[kMaskKeySize], block[kBlockSize];
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    make_mask_key(seed, key);
    for (int j = 0; j <= 10; ++j) {
        uint8_t masked[kBlockSize];
        xor_mask_block(block, key, j, masked);
        for (size_t b = 0; b < kBlockSize; ++b) {
            // Byte b of block j is XORed with seed[b] and seed[(b + 8j + 8) % 128]. For example,
            // with j = 10 and b = 0, it uses seed[0] and seed[88].
            ASSERT_EQ(masked[b], block[b] ^ seed[b] ^ seed[(b + 8 * j + 8) % 128]) << j << "/" << b;
        }
        // Masking the same buffer twice with the same j restores it, even when input and output
        // are the same buffer.
        xor_mask_block(masked, key, j, masked);  // in place
        ASSERT_EQ(0, std::memcmp(masked, block, kBlockSize)) << j;
    }
}

TEST(DeserialisedCode, HoldsTheMaskedPlainCodeAndTheEncipheredSeed) {
    const EngineKeys& keys = testing::TestKeys();
    std::mt19937 rng(4);
    const testing::PlainCode plain = testing::RandomCode(rng, 0.8);
    uint8_t stored[kProtectedCodeSize];
    std::memcpy(stored, plain.data(), kPlainCodeSize);
    protect_code(keys, stored);

    DeserializedFeatures object{};
    ASSERT_TRUE(decode_protected_code(keys, &object, stored, kProtectedCodeSize));
    EXPECT_EQ(0, std::memcmp(object.maskSeed, stored, kBlockSize));
    EXPECT_NE(0, std::memcmp(object.code, plain.data(), kBlockSize)) << "kept in the clear";
    EXPECT_EQ(testing::Unmask(object), plain);
    // The 16-byte tag after the plain code is copied into the object unchanged.
    EXPECT_EQ(0, std::memcmp(object.code + kPlainCodeSize, stored + kPlainCodeSize, 16));

    uint8_t flipped[kProtectedCodeSize];
    std::memcpy(flipped, stored, sizeof flipped);
    // One changed byte fails the tag, and a length one byte short is refused. Both return false.
    flipped[700] ^= 4;
    EXPECT_FALSE(decode_protected_code(keys, &object, flipped, kProtectedCodeSize));
    EXPECT_FALSE(decode_protected_code(keys, &object, stored, kProtectedCodeSize - 1));
}

TEST(DeserialisedCode, ZeroLastStoredBlockMeansEmptyWhateverElseItHolds) {
    const EngineKeys& keys = testing::TestKeys();
    uint8_t stored[kProtectedCodeSize];
    std::memset(stored, 0x77, sizeof stored);
    // Bytes 1280 to 1407 are all zero. The test expects this to count as empty even though every
    // other stored byte is 0x77 and the object starts filled with 0xAB.
    std::memset(stored + 1280, 0, 128);
    DeserializedFeatures object;
    std::memset(&object, 0xAB, sizeof object);
    ASSERT_TRUE(decode_protected_code(keys, &object, stored, kProtectedCodeSize));
    const uint8_t zeros[kProtectedCodeSize] = {};
    EXPECT_EQ(0, std::memcmp(object.code, zeros, kProtectedCodeSize));
    EXPECT_EQ(0, std::memcmp(object.maskSeed, zeros, kBlockSize));
    EXPECT_TRUE(is_empty_template(object.code));
    // Making a single byte of that range nonzero is enough for is_empty_template to say the
    // template is not empty.
    stored[1407] = 1;
    EXPECT_FALSE(is_empty_template(stored));
}

}  // namespace
}  // namespace voq3
