/*
 * Checks the engine's AES-128 block functions, CBC-MAC and features tag, and its protected-code
 * format, using OpenSSL single-block ECB as the reference. In the protected code, the plain code
 * is enciphered in PCBC under the cipher key. The IV is a CBC-MAC of the plain code under the tag
 * key, and that tag is appended after the plain code. Each reference is rebuilt block by block, so
 * every chaining rule is checked on its own. Keys come from testing::TestKeys().
 */
#include "protection.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "EngineTesting.h"
#include "records.h"

namespace voq3 {
namespace {

using Block16 = std::array<uint8_t, 16>;

// OpenSSL as the reference for single AES blocks.
Block16 OpenSslBlock(const uint8_t* key, const uint8_t* in, bool encrypt) {
    // ECB with padding off turns one 16-byte update into exactly one output block, with no final
    // call needed.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Block16 out{};
    int len = 0;
    EVP_CipherUpdate(ctx, out.data(), &len, in, 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Takes the engine's path for one block: it expands the key schedule, then encrypts.
Block16 Aes(const uint8_t* key, const uint8_t* in) {
    AesSchedule s;
    aes_expand_key(key, &s);
    Block16 out{};
    aes_encrypt_block(s, in, out.data());
    return out;
}

TEST(Aes128, Fips197KnownAnswer) {
    uint8_t key[16], plain[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<uint8_t>(i);
        plain[i] = static_cast<uint8_t>(i * 0x11);
    }
    // The expected ciphertext for key bytes 00..0f and plaintext 00, 11, 22 … ff (i * 0x11).
    const Block16 expected = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                              0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    EXPECT_EQ(Aes(key, plain), expected);
    AesSchedule s;
    aes_expand_key(key, &s);
    Block16 back{};
    // Decrypting the expected block under the same schedule must give back the plaintext.
    aes_decrypt_block(s, expected.data(), back.data());
    EXPECT_EQ(0, std::memcmp(back.data(), plain, 16));
}

TEST(Aes128, AgreesWithOpenSslBothWays) {
    std::mt19937 rng(1);
    // The same random input is both encrypted and decrypted, and each result is compared with
    // OpenSSL separately, so both directions are checked on their own.
    for (int i = 0; i < 500; ++i) {
        uint8_t key[16], in[16];
        for (auto& b : key) b = static_cast<uint8_t>(rng());
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        AesSchedule s;
        aes_expand_key(key, &s);
        Block16 enc{}, dec{};
        aes_encrypt_block(s, in, enc.data());
        aes_decrypt_block(s, in, dec.data());
        ASSERT_EQ(enc, OpenSslBlock(key, in, true));
        ASSERT_EQ(dec, OpenSslBlock(key, in, false));
    }
}

TEST(CbcMac, WholeBlocksMatchCbcAndTheTailOverwritesTheState) {
    const EngineKeys& keys = testing::TestKeys();
    AesSchedule s;
    aes_expand_key(keys.featuresKey, &s);
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);

    // Whole blocks: the last block of CBC encryption from a zero IV.
    Block16 state{};
    // Builds CBC by hand from a zero state: XOR in each of the three whole blocks, then encrypt.
    for (size_t off = 0; off < 48; off += 16) {
        for (int i = 0; i < 16; ++i) state[i] ^= data[off + i];
        state = OpenSslBlock(keys.featuresKey, state.data(), true);
    }
    Block16 tag{};
    // For lengths that are whole blocks, aes_cbc_mac must equal the final CBC block.
    aes_cbc_mac(data.data(), 48, tag.data(), s);
    EXPECT_EQ(tag, state);

    // 20 bytes: AES(AES(B0) with bytes 4..15 zeroed and bytes 0..3 XORed with the tail).
    Block16 first = OpenSslBlock(keys.featuresKey, data.data(), true);
    for (int i = 0; i < 4; ++i) first[i] ^= data[16 + i];
    for (int i = 4; i < 16; ++i) first[i] = 0;
    // features_tag returns the number of bytes tagged. With 20 bytes, it encrypts the 16-byte
    // block, then folds in the 4-byte tail as shown above.
    EXPECT_EQ(features_tag(keys, data.data(), 20, tag.data()), 20u);
    EXPECT_EQ(tag, OpenSslBlock(keys.featuresKey, first.data(), true));

    // Nothing to tag: 0 and the output untouched.
    Block16 untouched;
    untouched.fill(0xEE);
    // Zero length and null data both return 0 without writing the tag.
    EXPECT_EQ(features_tag(keys, data.data(), 0, untouched.data()), 0u);
    EXPECT_EQ(features_tag(keys, nullptr, 20, untouched.data()), 0u);
    EXPECT_TRUE(
        std::all_of(untouched.begin(), untouched.end(), [](uint8_t v) { return v == 0xEE; }));
}

// protect_code works in place. It needs a buffer of kProtectedCodeSize bytes, with the plain code
// in its first kPlainCodeSize bytes, and it writes the tag after them.
std::array<uint8_t, kProtectedCodeSize> Protected(const testing::PlainCode& plain) {
    std::array<uint8_t, kProtectedCodeSize> code{};
    std::memcpy(code.data(), plain.data(), kPlainCodeSize);
    protect_code(testing::TestKeys(), code.data());
    return code;
}

TEST(ProtectedCode, IsTaggedPcbcAndDeterministic) {
    const EngineKeys& keys = testing::TestKeys();
    std::mt19937 rng(5);
    const testing::PlainCode plain = testing::RandomCode(rng, 0.7);
    const auto code = Protected(plain);
    // There is no random IV, so the same plain code always protects to the same bytes.
    EXPECT_EQ(code, Protected(plain));

    // Reference: tag = CBC-MAC(tag key); PCBC with OpenSSL blocks and the tag as IV.
    AesSchedule s;
    aes_expand_key(keys.tagKey, &s);
    Block16 tag{};
    aes_cbc_mac(plain.data(), kPlainCodeSize, tag.data(), s);
    EXPECT_EQ(0, std::memcmp(code.data() + kPlainCodeSize, tag.data(), 16));
    Block16 chain = tag;
    // PCBC step: the cipher input is plain XOR chain, and the next chain is ciphertext XOR plain.
    // This is why one error spreads to every later block.
    for (size_t off = 0; off < kPlainCodeSize; off += 16) {
        Block16 in{};
        for (int i = 0; i < 16; ++i) in[i] = plain[off + i] ^ chain[i];
        const Block16 c = OpenSslBlock(keys.cipherKey, in.data(), true);
        ASSERT_EQ(0, std::memcmp(code.data() + off, c.data(), 16)) << "block " << off / 16;
        for (int i = 0; i < 16; ++i) chain[i] = c[i] ^ plain[off + i];
    }

    auto opened = code;
    // Opening deciphers in place and returns kPlainCodeSize on success.
    EXPECT_EQ(open_protected_code(keys, opened.data(), opened.size()), kPlainCodeSize);
    EXPECT_EQ(0, std::memcmp(opened.data(), plain.data(), kPlainCodeSize));
}

TEST(ProtectedCode, OneFlippedBitGarblesEveryLaterBlockAndFailsTheTag) {
    std::mt19937 rng(6);
    const testing::PlainCode plain = testing::RandomCode(rng);
    const auto code = Protected(plain);
    // A flip in block 0, 40 or 87 must leave every earlier block correct and every later block
    // wrong.
    for (size_t block : {size_t{0}, size_t{40}, size_t{87}}) {
        auto damaged = code;
        damaged[block * 16 + 3] ^= 0x10;
        // A failed open still leaves the buffer deciphered, which is what lets the loop below
        // compare each block with the plain code.
        EXPECT_EQ(open_protected_code(testing::TestKeys(), damaged.data(), damaged.size()), 0u);
        for (size_t k = 0; k < 88; ++k) {
            const bool same = std::memcmp(damaged.data() + 16 * k, plain.data() + 16 * k, 16) == 0;
            EXPECT_EQ(same, k < block) << "block " << k << " after a flip in " << block;
        }
    }
    // A damaged tag fails too, and leaves the code deciphered.
    auto badTag = code;
    badTag[kPlainCodeSize + 15] ^= 1;
    EXPECT_EQ(open_protected_code(testing::TestKeys(), badTag.data(), badTag.size()), 0u);
}

TEST(ProtectedCode, RefusedLengthsLeaveTheBufferAlone) {
    const EngineKeys& keys = testing::TestKeys();
    std::array<uint8_t, 1440> buffer{};
    // An all-zero buffer of the right length fails the tag but is still deciphered, so its bytes
    // change.
    EXPECT_EQ(open_protected_code(keys, buffer.data(), kProtectedCodeSize), 0u);
    EXPECT_NE(buffer, (std::array<uint8_t, 1440>{})) << "zeros fail the tag but are deciphered";

    buffer.fill(0x3C);
    const auto before = buffer;
    // Lengths other than kProtectedCodeSize return 0 and leave the buffer exactly as it was.
    for (size_t length : {size_t{0}, size_t{1}, size_t{8}, size_t{15}, size_t{16}, size_t{17},
                          size_t{31}, size_t{1425}}) {
        EXPECT_EQ(open_protected_code(keys, buffer.data(), length), 0u) << length;
        EXPECT_EQ(buffer, before) << length;
    }
    // A null buffer returns 0.
    EXPECT_EQ(open_protected_code(keys, nullptr, kProtectedCodeSize), 0u);
}

TEST(ProtectedCode, TagsCompareWholly) {
    uint8_t a[16] = {}, b[16] = {};
    EXPECT_TRUE(tags_equal(a, b));
    // Setting one byte at a time shows that a difference at any of the 16 positions makes the tags
    // unequal.
    for (int i = 0; i < 16; ++i) {
        b[i] = 0x80;
        EXPECT_FALSE(tags_equal(a, b)) << i;
        b[i] = 0;
    }
}

}  // namespace
}  // namespace voq3
