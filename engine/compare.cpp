#include "compare.h"

#include <immintrin.h>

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

// round_sqrt and a reciprocal for every possible overlap, built at compile time. With
// m = ceil(2^40 / I), (n * m) >> 40 is floor(n / I) exactly while n * I < 2^40, and here
// n = (I - J) * 10000 <= 23,040,000 and I <= 2304.
struct OverlapTable {
    uint16_t root[2305];
    uint32_t reciprocal[2305];
    constexpr OverlapTable() : root(), reciprocal() {
        uint32_t r = 0;  // floor root of 256 n, which only grows with n
        for (uint32_t n = 0; n < 2305; ++n) {
            while ((r + 1) * (r + 1) <= n * 256) ++r;
            root[n] = static_cast<uint16_t>((r + 8) >> 4);
            reciprocal[n] = n == 0 ? 0 : static_cast<uint32_t>(((uint64_t{1} << 40) + n - 1) / n);
        }
    }
};
constexpr OverlapTable kOverlap;

inline __attribute__((always_inline)) int32_t ShiftScore(int32_t I, int32_t J, int32_t previous) {
    if (I < kMinOverlap) return previous;
    if (I > 2304) {  // not a weighted count of one block; kept exact for any caller
        return 5000 + ((I - J) * 10000 / I - 5000) * static_cast<int32_t>(round_sqrt(I)) / 43;
    }
    const auto ratio = static_cast<int32_t>(
        (static_cast<uint64_t>((I - J) * 10000) * kOverlap.reciprocal[I]) >> 40);
    return 5000 + (ratio - 5000) * kOverlap.root[I] / 43;
}

// Completes an extended row whose block already sits at ext + 16.
inline void Wrap(uint8_t* ext) {
    std::memcpy(ext, ext + kBlockSize, 16);
    std::memcpy(ext + 16 + kBlockSize, ext + 16, 16);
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

// Words [first, first + count) of block j, unmasked when the source is masked.
inline __attribute__((always_inline)) void BlockWords(const CodeSource& src, int j, int first,
                                                      int count, uint8_t* out) {
    const uint8_t* block = src.code + j * kBlockSize + 8 * first;
    if (src.key == nullptr) {
        std::memcpy(out, block, 8 * count);
        return;
    }
    const uint8_t* key = src.key + 8 * first;
    const uint8_t* other = src.key + 8 * (first + j + 1);
    for (int k = 0; k < count; ++k)
        Store(out + 8 * k, Load(block + 8 * k) ^ Load(key + 8 * k) ^ Load(other + 8 * k));
}

// Block j as an extended row. The wrap-around columns come from the source again rather than
// from bytes just stored, which would stall on store forwarding.
inline __attribute__((always_inline)) void GetBlockExt(const CodeSource& src, int j, uint8_t* ext) {
    BlockWords(src, j, 14, 2, ext);
    GetBlock(src, j, ext + 16);
    BlockWords(src, j, 0, 2, ext + 16 + kBlockSize);
}

using Overlaps = uint8_t[kShifts][kBlockSize];

// The coarse pass over block 0: the best shift score (at least 0). `maskA` and `blockA` are
// extended rows, so shift s starts at 16 + s.
inline __attribute__((always_inline)) int32_t CoarseWords(const uint8_t* maskA,
                                                          const uint8_t* maskB,
                                                          const uint8_t* blockA,
                                                          const uint8_t* blockB) {
    int32_t best = 0;
    int32_t carried = 0;
    for (int s = kMinShift; s <= kMaxShift; ++s) {
        const uint8_t* ma = maskA + 16 + s;
        const uint8_t* xa = blockA + 16 + s;
        int32_t I = 0;
        int32_t J = 0;
#pragma GCC unroll 16
        for (int k = 0; k < kWords; ++k) {
            const uint64_t mk = Load(ma + 8 * k) & Load(maskB + 8 * k);
            I += kWeight[k] * Pop(mk);
            J += kWeight[k] * Pop((Load(xa + 8 * k) ^ Load(blockB + 8 * k)) & mk);
        }
        carried = ShiftScore(I, J, carried);
        if (carried > best) best = carried;
    }
    return best;
}

// The fine pass over one code block: adds f(j, s) to sums[s].
inline __attribute__((always_inline)) void FineWords(const uint8_t* transA, const uint8_t* transB,
                                                     const Overlaps& overlap, const uint8_t* blockA,
                                                     const uint8_t* blockB, int32_t* sums) {
    int32_t carried = 0;
    for (int s = kMinShift; s <= kMaxShift; ++s) {
        const uint8_t* ta = transA + 16 + s;
        const uint8_t* xa = blockA + 16 + s;
        const uint8_t* ms = overlap[s - kMinShift];
        int32_t I = 0;
        int32_t J = 0;
#pragma GCC unroll 16
        for (int k = 0; k < kWords; ++k) {
            const uint64_t mk = (Load(ta + 8 * k) | Load(transB + 8 * k)) & Load(ms + 8 * k);
            I += kWeight[k] * Pop(mk);
            J += kWeight[k] * Pop((Load(xa + 8 * k) ^ Load(blockB + 8 * k)) & mk);
        }
        carried = ShiftScore(I, J, carried);
        sums[s - kMinShift] += carried;
    }
}

// Byte popcounts by nibble lookup.
__attribute__((target("avx2,popcnt"))) inline __m256i PopBytes(__m256i v) {
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2,
                                         1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, nibble));
    const __m256i hi = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    return _mm256_add_epi8(lo, hi);
}

// The weighted count of a block held in four 32-byte lanes, as eight partial 32-bit sums: byte
// weights 1 (words 0-7), 3 (8-9), 4 (10-13), 3 (14-15).
__attribute__((target("avx2,popcnt"))) inline __m256i WeightedLanes(const __m256i* v) {
    const __m256i w34 = _mm256_setr_epi8(3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4,
                                         4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4);
    const __m256i w43 = _mm256_setr_epi8(4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3,
                                         3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i ones = _mm256_add_epi8(PopBytes(v[0]), PopBytes(v[1]));
    __m256i sum = _mm256_maddubs_epi16(ones, _mm256_set1_epi8(1));
    sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(PopBytes(v[2]), w34));
    sum = _mm256_add_epi16(sum, _mm256_maddubs_epi16(PopBytes(v[3]), w43));
    return _mm256_madd_epi16(sum, _mm256_set1_epi16(1));
}

__attribute__((target("avx2,popcnt"))) inline void CountAvx2(const __m256i* m, const __m256i* x,
                                                             int32_t* I, int32_t* J) {
    __m256i h = _mm256_hadd_epi32(WeightedLanes(m), WeightedLanes(x));
    h = _mm256_hadd_epi32(h, h);
    const __m128i r = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    *I = _mm_cvtsi128_si32(r);
    *J = _mm_extract_epi32(r, 1);
}

// Row dilation inside each byte: bits do not carry from one byte (column) to the next.
__attribute__((target("avx2,popcnt"))) inline __m256i DilateRows(__m256i v) {
    const __m256i up = _mm256_and_si256(_mm256_slli_epi16(v, 1), _mm256_set1_epi8(-2));
    const __m256i down = _mm256_and_si256(_mm256_srli_epi16(v, 1), _mm256_set1_epi8(0x7F));
    return _mm256_or_si256(v, _mm256_or_si256(up, down));
}

__attribute__((target("avx2,popcnt"))) inline __m256i LoadV(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Transition bits from an extended row: the neighbouring columns are the windows one byte off.
__attribute__((target("avx2,popcnt"))) void TransitionsAvx2(const uint8_t* ext, uint8_t* out) {
    const __m256i all = _mm256_set1_epi8(-1);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m256i prev = LoadV(ext + 15 + 32 * i);
        const __m256i here = LoadV(ext + 16 + 32 * i);
        const __m256i next = LoadV(ext + 17 + 32 * i);
        const __m256i ones =
            _mm256_or_si256(DilateRows(prev), _mm256_or_si256(DilateRows(here), DilateRows(next)));
        const __m256i zeros =
            _mm256_or_si256(DilateRows(_mm256_xor_si256(prev, all)),
                            _mm256_or_si256(DilateRows(_mm256_xor_si256(here, all)),
                                            DilateRows(_mm256_xor_si256(next, all))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i),
                            _mm256_and_si256(ones, zeros));
    }
}

inline __attribute__((always_inline)) void TransitionsWords(const uint8_t* ext, uint8_t* out) {
    Transitions(ext + 16, out);
}

__attribute__((target("avx2,popcnt"))) int32_t CoarseAvx2(const uint8_t* maskA,
                                                          const uint8_t* maskB,
                                                          const uint8_t* blockA,
                                                          const uint8_t* blockB) {
    __m256i mb[4], xb[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        mb[i] = LoadV(maskB + 32 * i);
        xb[i] = LoadV(blockB + 32 * i);
    }
    int32_t I[kShifts], J[kShifts];
    for (int s = kMinShift; s <= kMaxShift; ++s) {
        __m256i m[4], x[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm256_and_si256(LoadV(maskA + 16 + s + 32 * i), mb[i]);
            x[i] = _mm256_and_si256(_mm256_xor_si256(LoadV(blockA + 16 + s + 32 * i), xb[i]), m[i]);
        }
        CountAvx2(m, x, &I[s - kMinShift], &J[s - kMinShift]);
    }
    // Scores apart from the counts, so that no shift's counting waits for a score.
    int32_t best = 0;
    int32_t carried = 0;
    for (int s = 0; s < kShifts; ++s) {
        carried = ShiftScore(I[s], J[s], carried);
        if (carried > best) best = carried;
    }
    return best;
}

__attribute__((target("avx2,popcnt"))) void FineAvx2(const uint8_t* transA, const uint8_t* transB,
                                                     const Overlaps& overlap, const uint8_t* blockA,
                                                     const uint8_t* blockB, int32_t* sums) {
    __m256i tb[4], xb[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        tb[i] = LoadV(transB + 32 * i);
        xb[i] = LoadV(blockB + 32 * i);
    }
    int32_t I[kShifts], J[kShifts];
    for (int s = kMinShift; s <= kMaxShift; ++s) {
        __m256i m[4], x[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            m[i] = _mm256_and_si256(_mm256_or_si256(LoadV(transA + 16 + s + 32 * i), tb[i]),
                                    LoadV(overlap[s - kMinShift] + 32 * i));
            x[i] = _mm256_and_si256(_mm256_xor_si256(LoadV(blockA + 16 + s + 32 * i), xb[i]), m[i]);
        }
        CountAvx2(m, x, &I[s - kMinShift], &J[s - kMinShift]);
    }
    int32_t carried = 0;
    for (int s = 0; s < kShifts; ++s) {
        carried = ShiftScore(I[s], J[s], carried);
        sums[s] += carried;
    }
}

__attribute__((target("popcnt"))) int32_t CoarsePopcnt(const uint8_t* maskA, const uint8_t* maskB,
                                                       const uint8_t* blockA,
                                                       const uint8_t* blockB) {
    return CoarseWords(maskA, maskB, blockA, blockB);
}

__attribute__((target("popcnt"))) void FinePopcnt(const uint8_t* transA, const uint8_t* transB,
                                                  const Overlaps& overlap, const uint8_t* blockA,
                                                  const uint8_t* blockB, int32_t* sums) {
    FineWords(transA, transB, overlap, blockA, blockB, sums);
}

int32_t CoarsePortable(const uint8_t* maskA, const uint8_t* maskB, const uint8_t* blockA,
                       const uint8_t* blockB) {
    return CoarseWords(maskA, maskB, blockA, blockB);
}

void FinePortable(const uint8_t* transA, const uint8_t* transB, const Overlaps& overlap,
                  const uint8_t* blockA, const uint8_t* blockB, int32_t* sums) {
    FineWords(transA, transB, overlap, blockA, blockB, sums);
}

// Everything here derives from plain code and is wiped after use; the fine part only when the
// fine pass ran.
struct Scratch {
    alignas(32) uint8_t maskA[kExtSize];
    alignas(32) uint8_t maskB[kBlockSize];
    alignas(32) uint8_t blockA[kExtSize];
    alignas(32) uint8_t blockB[kExtSize];
    alignas(32) uint8_t transA[kExtSize];  // from here on: the fine part
    alignas(32) uint8_t transB[kBlockSize];
    alignas(32) Overlaps overlap;  // MA_s & MB, shared by every block
    bool fine;
};

template <auto Coarse, auto Fine, auto Trans>
inline __attribute__((always_inline)) int32_t CompareCore(const CodeSource& a, const CodeSource& b,
                                                          Scratch& t) {
    GetBlockExt(a, kMaskBlock, t.maskA);
    GetBlock(b, kMaskBlock, t.maskB);
    GetBlockExt(a, 0, t.blockA);
    GetBlockExt(b, 0, t.blockB);

    t.fine = false;
    const int32_t best = Coarse(t.maskA, t.maskB, t.blockA, t.blockB + 16);
    if (best < kCoarseAccept) return best - 500 > 0 ? best - 500 : 0;

    t.fine = true;
    for (int s = kMinShift; s <= kMaxShift; ++s) {
        for (int k = 0; k < kWords; ++k) {
            Store(t.overlap[s - kMinShift] + 8 * k,
                  Load(t.maskA + 16 + s + 8 * k) & Load(t.maskB + 8 * k));
        }
    }

    // Fine pass over every code block, with the transition bits narrowing each overlap.
    int32_t sums[kShifts] = {};
    for (int j = 0; j < kCodeBlocks; ++j) {
        if (j > 0) {
            GetBlockExt(a, j, t.blockA);
            GetBlockExt(b, j, t.blockB);
        }
        if (a.transitions != nullptr) {
            std::memcpy(t.transA + 16, a.transitions + j * kBlockSize, kBlockSize);
        } else {
            Trans(t.blockA, t.transA + 16);
        }
        Wrap(t.transA);
        if (b.transitions != nullptr) {
            std::memcpy(t.transB, b.transitions + j * kBlockSize, kBlockSize);
        } else {
            Trans(t.blockB, t.transB);
        }
        Fine(t.transA, t.transB, t.overlap, t.blockA, t.blockB + 16, sums);
    }
    int32_t fine = 0;
    for (int32_t sum : sums) {
        if (sum > fine) fine = sum;
    }
    return fine / 10;
}

// The comparison in the best form this processor runs; every form gives the same integers.
using CompareFn = int32_t (*)(const CodeSource&, const CodeSource&, Scratch&);

__attribute__((target("avx2,popcnt"))) int32_t CompareAvx2(const CodeSource& a, const CodeSource& b,
                                                           Scratch& t) {
    return CompareCore<CoarseAvx2, FineAvx2, TransitionsAvx2>(a, b, t);
}

__attribute__((target("popcnt"))) int32_t ComparePopcnt(const CodeSource& a, const CodeSource& b,
                                                        Scratch& t) {
    return CompareCore<CoarsePopcnt, FinePopcnt, TransitionsWords>(a, b, t);
}

int32_t ComparePortable(const CodeSource& a, const CodeSource& b, Scratch& t) {
    return CompareCore<CoarsePortable, FinePortable, TransitionsWords>(a, b, t);
}

const CompareFn kBest = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return CompareAvx2;
    if (__builtin_cpu_supports("popcnt")) return ComparePopcnt;
    return ComparePortable;
}();

CompareFn CompareFor(CompareKernel kernel) {
    switch (kernel) {
        case CompareKernel::kAvx2:
            return CompareAvx2;
        case CompareKernel::kPopcnt:
            return ComparePopcnt;
        case CompareKernel::kPortable:
            return ComparePortable;
        case CompareKernel::kBest:
            break;
    }
    return kBest;
}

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

int32_t compare_codes(const CodeSource& a, const CodeSource& b, CompareKernel kernel) {
    Scratch scratch;
    const int32_t raw = CompareFor(kernel)(a, b, scratch);
    secure_wipe(&scratch, scratch.fine ? sizeof scratch : offsetof(Scratch, transA));
    return raw;
}

int32_t compare_codes(const DeserializedFeatures& a, const DeserializedFeatures& b,
                      CompareKernel kernel) {
    uint8_t keyA[kMaskKeySize];
    uint8_t keyB[kMaskKeySize];
    make_mask_key(a.maskSeed, keyA);
    make_mask_key(b.maskSeed, keyB);
    const int32_t raw =
        compare_codes(CodeSource{a.code, keyA, nullptr}, CodeSource{b.code, keyB, nullptr}, kernel);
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
