#pragma once
// FIPS-197 AES with 128-bit keys, one block at a time. Small and allocation-free, so extraction
// stays off the heap and the engine needs no crypto library.

#include <cstddef>
#include <cstdint>

namespace voq3 {

struct AesSchedule {
    uint8_t roundKeys[176];
};

void aes_expand_key(const uint8_t key[16], AesSchedule* schedule);
void aes_encrypt_block(const AesSchedule& schedule, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt_block(const AesSchedule& schedule, const uint8_t in[16], uint8_t out[16]);

// Zeroes memory in a way the optimiser must keep (key schedules, plain code on the stack).
void secure_wipe(void* p, size_t size);

}  // namespace voq3
