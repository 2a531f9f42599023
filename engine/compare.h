#pragma once
// Template comparison: a shift search over circularly rotated code blocks. A block is 128 columns
// (bytes, circular) of 8 rows (bits, not circular). Only the first template is rotated, so the
// column weights follow the second one and compare(a, b) may differ from compare(b, a).

#include <cstddef>
#include <cstdint>

#include "records.h"

namespace voq3 {

constexpr int kMinShift = -5;
constexpr int kMaxShift = 5;
constexpr int kShifts = kMaxShift - kMinShift + 1;
constexpr int32_t kMinOverlap = 650;
constexpr int32_t kCoarseAccept = 6000;
constexpr size_t kRotatedCopiesSize = 640;

// Sixteen 8-byte words, popcounts weighted 1 (words 0-7), 3 (8, 9), 4 (10-13), 3 (14, 15).
int32_t weighted_count(const uint8_t* block);

// Four 160-byte rows: row r byte k holds block[(k - 16 + r) mod 128].
void rotated_copies(const uint8_t* block, uint8_t copies[kRotatedCopiesSize]);
// The block rotated by s (Y_s[m] = Y[(m + s) mod 128]) for -16 <= s <= 19, as a window of the
// copies.
const uint8_t* rotated_window(const uint8_t* copies, int s);

// Bit set where the 3 x 3 neighbourhood (rows as far as they exist, columns circular) holds both
// a 0 and a 1.
void mark_transition_bits(const uint8_t* block, uint8_t* out);

int32_t mask_overlap(const uint8_t* ma, const uint8_t* mb, uint8_t* m);
int32_t transition_mask_overlap(const uint8_t* ma, const uint8_t* mb, const uint8_t* ta,
                                const uint8_t* tb, uint8_t* m);
int32_t masked_hamming_distance(const uint8_t* x, const uint8_t* y, const uint8_t* m);
// Range -581..10581; an overlap under 650 carries the previous score of the same pass and block.
int32_t shift_score(int32_t I, int32_t J, int32_t previous);

// Where a template's blocks come from: a deserialised object unmasks them; plain code buffers
// (the encoder's reference check) hand them out as they are.
struct CodeSource {
    const uint8_t* code;         // 11 blocks, masked when key != nullptr
    const uint8_t* key;          // 216-byte mask key, or null for plain code
    const uint8_t* transitions;  // 10 precomputed transition blocks, or null to compute them
};

// The shift loops come in forms for several instruction sets; every form gives the same integers.
// kBest is what this processor runs best; tests and the benchmark name the others, so that each
// form this processor can run (the AVX2 one on an AVX-512 processor too) is checked and timed.
enum class CompareKernel { kBest, kAvx512, kAvx2, kPopcnt, kPortable };

// Whether this processor runs the given form.
bool compare_kernel_supported(CompareKernel kernel);

// Raw score, 0 or more. Scratch stays on the stack and is wiped before returning.
int32_t compare_codes(const CodeSource& a, const CodeSource& b,
                      CompareKernel kernel = CompareKernel::kBest);
int32_t compare_codes(const DeserializedFeatures& a, const DeserializedFeatures& b,
                      CompareKernel kernel = CompareKernel::kBest);

// Raw score to 0 or 101..4500.
int32_t map_score(int32_t raw);

// The whole comparison behind voq3_compare (an empty template scores 0).
int32_t compare_templates(const DeserializedFeatures& a, const DeserializedFeatures& b);

}  // namespace voq3
