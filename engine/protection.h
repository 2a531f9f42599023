#pragma once
// Tags and encipherment of iris codes and features blobs. Key schedules live on the caller's
// stack only for the duration of one call.

#include <cstddef>
#include <cstdint>

#include "aes128.h"
#include "keys.h"

namespace voq3 {

// CBC-MAC from a zero state. A partial last block is XORed into the state and the rest of the
// state is zeroed (not padded) before the final encryption; every stored tag depends on this.
void aes_cbc_mac(const uint8_t* data, size_t length, uint8_t tag[16], const AesSchedule& schedule);

// PCBC over whole blocks: C = E(P ^ chain); chain = C ^ P. `chain` is updated in place.
void aes_pcbc_encrypt(const uint8_t* in, uint8_t* out, size_t length, const AesSchedule& schedule,
                      uint8_t chain[16]);

// Protects a 1408-byte plain code in place: its tag goes to bytes 1408..1423, then the code is
// enciphered with the tag as initialisation vector.
void protect_code(const EngineKeys& keys, uint8_t code[1424]);

// Deciphers in place and checks the tag: length - 16 on success, 0 otherwise (the buffer stays
// deciphered on a tag mismatch). Lengths below 32 or not 16 + a multiple of 16 are refused
// untouched.
size_t open_protected_code(const EngineKeys& keys, uint8_t* buffer, size_t length);

// CBC-MAC with the features-tag key; 0 and nothing written when data is null or length is 0.
size_t features_tag(const EngineKeys& keys, const uint8_t* data, size_t length, uint8_t tag[16]);

// Constant-time comparison of two 16-byte tags.
bool tags_equal(const uint8_t* a, const uint8_t* b);

}  // namespace voq3
