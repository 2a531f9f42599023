#include "compare.h"

#include <bit>
#include <cstring>

#include "aes128.h"
#include "arena.h"
#include "template.h"

namespace voq3 {
namespace {

static_assert(std::endian::native == std::endian::little,
              "transition marking packs neighbouring columns into words little-endian");

constexpr int kWords = 16;
constexpr size_t kExtSize = 160;  // a block with 16 columns of wrap-around on each side

using Block = uint64_t[kWords];

inline uint64_t Load(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline void Store(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, 8);
}

// Weighted sum of the sixteen word popcounts.
inline __attribute__((always_inline)) int32_t Weighted(const int32_t* c) {
    return c[0] + c[1] + c[2] + c[3] + c[4] + c[5] + c[6] + c[7] +
           3 * (c[8] + c[9] + c[14] + c[15]) + 4 * (c[10] + c[11] + c[12] + c[13]);
}

constexpr int32_t kWeight[kWords] = {1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 4, 4, 4, 4, 3, 3};

inline __attribute__((always_inline)) int32_t Pop(uint64_t v) {
    return __builtin_popcountll(v);
}

// round_sqrt for every possible overlap, built at compile time.
struct RoundSqrtTable {
    uint16_t v[2305];
    constexpr RoundSqrtTable() : v() {
        uint32_t root = 0;  // floor root of 256 n, which only grows with n
        for (uint32_t n = 0; n < 2305; ++n) {
            while ((root + 1) * (root + 1) <= n * 256) ++root;
            v[n] = static_cast<uint16_t>((root + 8) >> 4);
        }
    }
};
constexpr RoundSqrtTable kRoundSqrt;

inline __attribute__((always_inline)) int32_t ShiftScore(int32_t I, int32_t J, int32_t previous) {
    if (I < kMinOverlap) return previous;
    const int32_t root = I <= 2304 ? kRoundSqrt.v[I] : static_cast<int32_t>(round_sqrt(I));
    return 5000 + ((I - J) * 10000 / I - 5000) * root / 43;
}

// Row 0 of the rotated copies: every rotation in -16..16 is the unaligned window at 16 + s.
inline void Extend(const uint8_t* block, uint8_t* ext) {
    std::memcpy(ext, block + kBlockSize - 16, 16);
    std::memcpy(ext + 16, block, kBlockSize);
    std::memcpy(ext + 16 + kBlockSize, block, 16);
}

inline __attribute__((always_inline)) void Transitions(const uint8_t* block, uint8_t* out) {
    constexpr uint64_t kNoLow = 0xFEFEFEFEFEFEFEFEull;
    constexpr uint64_t kNoHigh = 0x7F7F7F7F7F7F7F7Full;
    uint64_t ones[kWords];
    uint64_t zeros[kWords];
#pragma GCC unroll 16
    for (int k = 0; k < kWords; ++k) {
        const uint64_t x = Load(block + 8 * k);
        const uint64_t nx = ~x;
        ones[k] = x | ((x << 1) & kNoLow) | ((x >> 1) & kNoHigh);
        zeros[k] = nx | ((nx << 1) & kNoLow) | ((nx >> 1) & kNoHigh);
    }
#pragma GCC unroll 16
    for (int k = 0; k < kWords; ++k) {
        const int prev = (k + kWords - 1) % kWords;
        const int next = (k + 1) % kWords;
        const uint64_t o =
            ones[k] | (ones[k] << 8) | (ones[prev] >> 56) | (ones[k] >> 8) | (ones[next] << 56);
        const uint64_t z = zeros[k] | (zeros[k] << 8) | (zeros[prev] >> 56) | (zeros[k] >> 8) |
                           (zeros[next] << 56);
        Store(out + 8 * k, o & z);
    }
}

inline __attribute__((always_inline)) void GetBlock(const CodeSource& src, int j, uint8_t* out) {
    const uint8_t* block = src.code + j * kBlockSize;
    if (src.key != nullptr) {
        xor_mask_block(block, src.key, j, out);
    } else {
        std::memcpy(out, block, kBlockSize);
    }
}

inline __attribute__((always_inline)) void GetTransitions(const CodeSource& src, int j,
                                                          const uint8_t* block, uint8_t* out) {
    if (src.transitions != nullptr) {
        std::memcpy(out, src.transitions + j * kBlockSize, kBlockSize);
    } else {
        Transitions(block, out);
    }
}

struct Scratch {
    alignas(16) uint8_t maskA[kExtSize];
    alignas(16) uint8_t maskB[kBlockSize];
    alignas(16) uint8_t blockA[kExtSize];
    alignas(16) uint8_t blockB[kBlockSize];
    alignas(16) uint8_t transA[kExtSize];
    alignas(16) uint8_t transB[kBlockSize];
    alignas(16) uint8_t plain[kBlockSize];
    alignas(16) uint8_t overlap[kShifts][kBlockSize];  // MA_s & MB, shared by every block
};

inline __attribute__((always_inline)) int32_t CompareCore(const CodeSource& a, const CodeSource& b,
                                                          Scratch& t) {
    GetBlock(a, kMaskBlock, t.plain);
    Extend(t.plain, t.maskA);
    GetBlock(b, kMaskBlock, t.maskB);
    GetBlock(a, 0, t.plain);
    Extend(t.plain, t.blockA);
    GetBlock(b, 0, t.blockB);

    // Coarse pass on block 0.
    int32_t best = 0;
    int32_t carried = 0;
    for (int s = kMinShift; s <= kMaxShift; ++s) {
        const uint8_t* ma = t.maskA + 16 + s;
        const uint8_t* xa = t.blockA + 16 + s;
        uint8_t* m = t.overlap[s - kMinShift];
        int32_t I = 0;
        int32_t J = 0;
#pragma GCC unroll 16
        for (int k = 0; k < kWords; ++k) {
            const uint64_t mk = Load(ma + 8 * k) & Load(t.maskB + 8 * k);
            Store(m + 8 * k, mk);
            I += kWeight[k] * Pop(mk);
            J += kWeight[k] * Pop((Load(xa + 8 * k) ^ Load(t.blockB + 8 * k)) & mk);
        }
        carried = ShiftScore(I, J, carried);
        if (carried > best) best = carried;
    }
    if (best < kCoarseAccept) return best - 500 > 0 ? best - 500 : 0;

    // Fine pass over every code block, with the transition bits narrowing each overlap.
    int32_t sums[kShifts] = {};
    for (int j = 0; j < kCodeBlocks; ++j) {
        if (j > 0) {
            GetBlock(a, j, t.plain);
            Extend(t.plain, t.blockA);
            GetBlock(b, j, t.blockB);
        }
        GetTransitions(a, j, t.blockA + 16, t.plain);
        Extend(t.plain, t.transA);
        GetTransitions(b, j, t.blockB, t.transB);
        carried = 0;
        for (int s = kMinShift; s <= kMaxShift; ++s) {
            const uint8_t* ta = t.transA + 16 + s;
            const uint8_t* xa = t.blockA + 16 + s;
            const uint8_t* ms = t.overlap[s - kMinShift];
            int32_t I = 0;
            int32_t J = 0;
#pragma GCC unroll 16
            for (int k = 0; k < kWords; ++k) {
                const uint64_t mk = (Load(ta + 8 * k) | Load(t.transB + 8 * k)) & Load(ms + 8 * k);
                I += kWeight[k] * Pop(mk);
                J += kWeight[k] * Pop((Load(xa + 8 * k) ^ Load(t.blockB + 8 * k)) & mk);
            }
            carried = ShiftScore(I, J, carried);
            sums[s - kMinShift] += carried;
        }
    }
    best = 0;
    for (int32_t sum : sums) {
        if (sum > best) best = sum;
    }
    return best / 10;
}

__attribute__((target("popcnt"))) int32_t CompareWithPopcnt(const CodeSource& a,
                                                            const CodeSource& b, Scratch& t) {
    return CompareCore(a, b, t);
}

int32_t ComparePortable(const CodeSource& a, const CodeSource& b, Scratch& t) {
    return CompareCore(a, b, t);
}

const bool kHavePopcnt = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("popcnt") != 0;
}();

}  // namespace

int32_t weighted_count(const uint8_t* block) {
    int32_t c[kWords];
    for (int k = 0; k < kWords; ++k) c[k] = Pop(Load(block + 8 * k));
    return Weighted(c);
}

void rotated_copies(const uint8_t* block, uint8_t copies[kRotatedCopiesSize]) {
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < static_cast<int>(kExtSize); ++k) {
            copies[r * kExtSize + k] = block[(k - 16 + r + 2 * kBlockSize) % kBlockSize];
        }
    }
}

const uint8_t* rotated_window(const uint8_t* copies, int s) {
    // Mathematical floor and modulo: s is negative for half of the shifts.
    const int row = ((s % 4) + 4) % 4;
    const int quarter = (s - row) / 4;
    return copies + row * kExtSize + 4 * quarter + 16;
}

void mark_transition_bits(const uint8_t* block, uint8_t* out) {
    Transitions(block, out);
}

int32_t mask_overlap(const uint8_t* ma, const uint8_t* mb, uint8_t* m) {
    for (int k = 0; k < kWords; ++k) Store(m + 8 * k, Load(ma + 8 * k) & Load(mb + 8 * k));
    return weighted_count(m);
}

int32_t transition_mask_overlap(const uint8_t* ma, const uint8_t* mb, const uint8_t* ta,
                                const uint8_t* tb, uint8_t* m) {
    for (int k = 0; k < kWords; ++k) {
        Store(m + 8 * k,
              (Load(ta + 8 * k) | Load(tb + 8 * k)) & Load(ma + 8 * k) & Load(mb + 8 * k));
    }
    return weighted_count(m);
}

int32_t masked_hamming_distance(const uint8_t* x, const uint8_t* y, const uint8_t* m) {
    int32_t c[kWords];
    for (int k = 0; k < kWords; ++k) {
        c[k] = Pop((Load(x + 8 * k) ^ Load(y + 8 * k)) & Load(m + 8 * k));
    }
    return Weighted(c);
}

int32_t shift_score(int32_t I, int32_t J, int32_t previous) {
    return ShiftScore(I, J, previous);
}

int32_t compare_codes(const CodeSource& a, const CodeSource& b) {
    Scratch scratch;
    const int32_t raw =
        kHavePopcnt ? CompareWithPopcnt(a, b, scratch) : ComparePortable(a, b, scratch);
    // Unmasked blocks are plain iris code.
    secure_wipe(&scratch, sizeof scratch);
    return raw;
}

int32_t compare_codes(const DeserializedFeatures& a, const DeserializedFeatures& b) {
    uint8_t keyA[kMaskKeySize];
    uint8_t keyB[kMaskKeySize];
    make_mask_key(a.maskSeed, keyA);
    make_mask_key(b.maskSeed, keyB);
    const int32_t raw =
        compare_codes(CodeSource{a.code, keyA, nullptr}, CodeSource{b.code, keyB, nullptr});
    return raw;
}

int32_t map_score(int32_t raw) {
    const int32_t d = raw > 5500 ? raw - 5500 : 0;
    const int32_t t = ((38 * d * d >> 8) + 148 * d) >> 8;
    if (t <= 0) return 0;
    return t + 100 < 4500 ? t + 100 : 4500;
}

int32_t compare_templates(const DeserializedFeatures& a, const DeserializedFeatures& b) {
    if (is_empty_template(a.code) || is_empty_template(b.code)) return 0;
    return map_score(compare_codes(a, b));
}

}  // namespace voq3
