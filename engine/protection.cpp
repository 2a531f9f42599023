/*
 * AES-128 CBC-MAC and PCBC over byte buffers. protect_code MACs the plain code with tagKey, stores
 * the tag behind it, and then PCBC-enciphers the code under cipherKey with that tag as the
 * starting chain. open_protected_code undoes this in reverse order and recomputes the tag to check
 * it. Every key schedule and scratch block is wiped before returning.
 */
#include "protection.h"

#include <cstring>

#include "records.h"

namespace voq3 {

void aes_cbc_mac(const uint8_t* data, size_t length, uint8_t tag[16], const AesSchedule& schedule) {
    uint8_t state[16] = {};
    size_t offset = 0;
    // With length 0 no block is encrypted and the tag is the zero state; features_tag refuses that
    // length before calling here.
    for (; offset + 16 <= length; offset += 16) {
        for (int i = 0; i < 16; ++i) state[i] ^= data[offset + i];
        aes_encrypt_block(schedule, state, state);
    }
    const size_t rest = length - offset;
    if (rest != 0) {
        for (size_t i = 0; i < rest; ++i) state[i] ^= data[offset + i];
        std::memset(state + rest, 0, 16 - rest);
        aes_encrypt_block(schedule, state, state);
    }
    std::memcpy(tag, state, 16);
    secure_wipe(state, sizeof state);
}

// Only whole blocks are processed: for length 20 one block is written and the last 4 bytes of out
// are left as they were. in and out may be the same buffer, since each plain block is copied
// before out is written.
void aes_pcbc_encrypt(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& schedule,
                      uint8_t chain[16]) {
    uint8_t block[16];
    uint8_t plain[16];
    for (size_t offset = 0; offset + 16 <= length; offset += 16) {
        std::memcpy(plain, in + offset, 16);
        for (int i = 0; i < 16; ++i) block[i] = plain[i] ^ chain[i];
        aes_encrypt_block(schedule, block, block);
        std::memcpy(out + offset, block, 16);
        for (int i = 0; i < 16; ++i) chain[i] = block[i] ^ plain[i];
    }
    secure_wipe(plain, sizeof plain);
    secure_wipe(block, sizeof block);
}

void protect_code(const EngineKeys& keys, uint8_t code[1424]) {
    AesSchedule schedule;
    aes_expand_key(keys.tagKey, &schedule);
    aes_cbc_mac(code, kPlainCodeSize, code + kPlainCodeSize, schedule);
    aes_expand_key(keys.cipherKey, &schedule);
    uint8_t chain[16];
    // A separate chain keeps the stored tag intact, because aes_pcbc_encrypt overwrites the chain
    // after each block.
    std::memcpy(chain, code + kPlainCodeSize, 16);
    aes_pcbc_encrypt(code, code, kPlainCodeSize, schedule, chain);
    secure_wipe(&schedule, sizeof schedule);
    secure_wipe(chain, sizeof chain);
}

size_t open_protected_code(const EngineKeys& keys, uint8_t* buffer, size_t length) {
    // The length is unsigned: anything under 32 would make n wrap or be empty.
    if (buffer == nullptr || length < 32 || (length - 16) % 16 != 0) return 0;
    const size_t n = length - 16;
    AesSchedule schedule;
    aes_expand_key(keys.cipherKey, &schedule);
    uint8_t chain[16];
    uint8_t cipher[16];
    std::memcpy(chain, buffer + n, 16);
    for (size_t offset = 0; offset < n; offset += 16) {
        // The ciphertext is saved because decryption overwrites it in place and the next chain
        // value needs it.
        std::memcpy(cipher, buffer + offset, 16);
        aes_decrypt_block(schedule, cipher, buffer + offset);
        for (int i = 0; i < 16; ++i) {
            buffer[offset + i] ^= chain[i];
            chain[i] = buffer[offset + i] ^ cipher[i];
        }
    }
    aes_expand_key(keys.tagKey, &schedule);
    uint8_t tag[16];
    aes_cbc_mac(buffer, n, tag, schedule);
    // For 1424 bytes, n is 1408 and the tag compared is bytes 1408..1423, which were never
    // enciphered.
    const bool ok = tags_equal(tag, buffer + n);
    secure_wipe(&schedule, sizeof schedule);
    secure_wipe(chain, sizeof chain);
    secure_wipe(cipher, sizeof cipher);
    secure_wipe(tag, sizeof tag);
    return ok ? n : 0;
}

size_t features_tag(const EngineKeys& keys, const uint8_t* data, size_t length, uint8_t tag[16]) {
    if (data == nullptr || length == 0) return 0;
    AesSchedule schedule;
    aes_expand_key(keys.featuresKey, &schedule);
    aes_cbc_mac(data, length, tag, schedule);
    secure_wipe(&schedule, sizeof schedule);
    return length;
}

bool tags_equal(const uint8_t* a, const uint8_t* b) {
    uint8_t diff = 0;
    // Every byte is folded in without an early exit, so the time does not depend on where the tags
    // differ.
    for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace voq3
