#include "compare.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "aes128.h"
#include "arena.h"
#include "template.h"

namespace voq3 {
namespace {

static_assert(std::endian::native == std::endian::little,
              "transition marking packs neighbouring columns into words little-endian");

constexpr int kWords = 16;
constexpr int32_t kMaxWeight = 2304;  // w of a block with every bit set
constexpr size_t kExtSize = 160;      // a block with 16 columns of wrap-around on each side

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

// The fine pass's raw score from the per-shift sums over all blocks.
inline int32_t FineRaw(const int32_t (&sums)[kShifts]) {
    int32_t best = 0;
    for (int32_t sum : sums) best = std::max(best, sum);
    return best / 10;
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

// The scratch of the 64-bit word forms (popcnt and portable): extended rows of 16 wrap-around
// columns a side. Everything here derives from plain code and is wiped after use; the fine part
// only when the fine pass ran.
struct WordScratch {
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
                                                          WordScratch& t) {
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
    return FineRaw(sums);
}

// ---- AVX2 form ----
// A block is held as four 32-byte chunks. Everything the shift loops need that does not depend on
// the shift is prepared once per block (unmasking, transition bits) or once per pair (the mask
// overlaps), so each shift costs only its window loads, four logic operations per chunk and the
// two weighted counts.

#define VOQ3_AVX2 __attribute__((target("avx2,popcnt")))

// A ring is a block at byte 32 with a copy of its last chunk before it and of its first chunk
// after it, so the block rotated by s (|s| <= 32) is the one unaligned window at 32 + s.
constexpr size_t kRingSize = kBlockSize + 64;
constexpr int kRingStart = 32;

VOQ3_AVX2 inline __m256i LoadU(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VOQ3_AVX2 inline __m256i LoadA(const uint8_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

VOQ3_AVX2 inline void StoreA(uint8_t* p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}

// Block j of a source, unmasked: word k is XORed with seed words k and k + j + 1.
VOQ3_AVX2 inline void LoadBlock(const CodeSource& src, int j, __m256i v[4]) {
    const uint8_t* block = src.code + j * kBlockSize;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) v[i] = LoadU(block + 32 * i);
    if (src.key == nullptr) return;
    const uint8_t* other = src.key + 8 * (j + 1);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_xor_si256(v[i],
                                _mm256_xor_si256(LoadU(src.key + 32 * i), LoadU(other + 32 * i)));
    }
}

VOQ3_AVX2 inline void StoreRing(const __m256i v[4], uint8_t* ring) {
    StoreA(ring, v[3]);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) StoreA(ring + kRingStart + 32 * i, v[i]);
    StoreA(ring + kRingStart + kBlockSize, v[0]);
}

VOQ3_AVX2 inline void StoreBlock(const __m256i v[4], uint8_t* block) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) StoreA(block + 32 * i, v[i]);
}

// Transition bits in registers. D(X) & D(~X) equals Dr(C|) & ~Er(C&), where C| and C& are the OR
// and the AND of each column with its two neighbours, Dr dilates and Er erodes along the rows: both
// dilation and erosion are ORs or ANDs of shifted copies, so the row and column steps commute and
// distribute, and D(~X) is the complement of the erosion of X (de Morgan, a missing row counting
// as set for the erosion as it counts as clear for the dilation).
VOQ3_AVX2 inline void TransitionsAvx2(const __m256i x[4], __m256i t[4]) {
    const __m256i low7 = _mm256_set1_epi8(0x7F);
    const __m256i bit7 = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i bit0 = _mm256_set1_epi8(1);
    __m256i cross[4];  // the high half of chunk i, then the low half of chunk i + 1
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) cross[i] = _mm256_permute2x128_si256(x[i], x[(i + 1) & 3], 0x21);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m256i prev = _mm256_alignr_epi8(x[i], cross[(i + 3) & 3], 15);  // column c - 1
        const __m256i next = _mm256_alignr_epi8(cross[i], x[i], 1);             // column c + 1
        const __m256i any = _mm256_or_si256(prev, _mm256_or_si256(x[i], next));
        const __m256i all = _mm256_and_si256(prev, _mm256_and_si256(x[i], next));
        // A byte added to itself is shifted left without a carry into the next byte.
        const __m256i grown = _mm256_or_si256(_mm256_or_si256(any, _mm256_add_epi8(any, any)),
                                              _mm256_and_si256(_mm256_srli_epi16(any, 1), low7));
        // The 16-bit shifts move one bit across a byte boundary, into exactly the bit that the
        // OR then forces to 1.
        const __m256i shrunk = _mm256_and_si256(
            all, _mm256_and_si256(_mm256_or_si256(_mm256_slli_epi16(all, 1), bit0),
                                  _mm256_or_si256(_mm256_srli_epi16(all, 1), bit7)));
        t[i] = _mm256_andnot_si256(shrunk, grown);
    }
}

// Nibble popcount tables with the word weights built in. Chunk 2 holds words 8-9 (weight 3) in its
// low half and 10-11 (4) in its high half, chunk 3 words 12-13 (4) and 14-15 (3); a table lookup
// stays within its half.
struct Tables {
    __m256i one, w34, w43, nibble;
};

VOQ3_AVX2 inline Tables MakeTables() {
#define VOQ3_NIBBLES(w) \
    0, w, w, 2 * w, w, 2 * w, 2 * w, 3 * w, w, 2 * w, 2 * w, 3 * w, 2 * w, 3 * w, 3 * w, 4 * w
    return Tables{_mm256_setr_epi8(VOQ3_NIBBLES(1), VOQ3_NIBBLES(1)),
                  _mm256_setr_epi8(VOQ3_NIBBLES(3), VOQ3_NIBBLES(4)),
                  _mm256_setr_epi8(VOQ3_NIBBLES(4), VOQ3_NIBBLES(3)), _mm256_set1_epi8(0x0F)};
#undef VOQ3_NIBBLES
}

VOQ3_AVX2 inline __m256i WeightedPop(__m256i table, __m256i v, __m256i nibble) {
    const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(v, nibble));
    const __m256i high =
        _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    return _mm256_add_epi8(low, high);
}

// Weighted bit counts per byte position summed over the four chunks: at most 8 + 8 + 32 + 32.
VOQ3_AVX2 inline __m256i WeightedBytes(const __m256i v[4], const Tables& t) {
    return _mm256_add_epi8(
        _mm256_add_epi8(WeightedPop(t.one, v[0], t.nibble), WeightedPop(t.one, v[1], t.nibble)),
        _mm256_add_epi8(WeightedPop(t.w34, v[2], t.nibble), WeightedPop(t.w43, v[3], t.nibble)));
}

// w(m) and w(x) as four 64-bit partial sums each, w(m) in the low and w(x) in the high 32 bits
// (a partial sum is at most 640, so the halves never carry into each other).
VOQ3_AVX2 inline __m256i Counts(const __m256i m[4], const __m256i x[4], const Tables& t) {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_add_epi64(_mm256_sad_epu8(WeightedBytes(m, t), zero),
                            _mm256_slli_epi64(_mm256_sad_epu8(WeightedBytes(x, t), zero), 32));
}

// The counts of shifts s and s + 1 summed into one 64-bit word of four 16-bit fields: w(m_s),
// w(m_s+1), w(x_s), w(x_s+1). Every field is at most 2304 (each of the four partial sums at most
// 640), so none carries into the next.
VOQ3_AVX2 inline uint64_t PairTotals(__m256i first, __m256i second) {
    const __m256i both = _mm256_add_epi64(first, _mm256_slli_epi64(second, 16));
    __m128i h = _mm_add_epi64(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
    h = _mm_add_epi64(h, _mm_unpackhi_epi64(h, h));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(h));
}

inline uint32_t Field(uint64_t totals, int field) {
    return static_cast<uint32_t>(totals >> (16 * field)) & 0xFFFFu;
}

// shift_score for the counts of one block (I <= 2304), through the tables.
inline __attribute__((always_inline)) int32_t BlockScore(uint32_t I, uint32_t J, int32_t previous) {
    if (I < kMinOverlap) return previous;
    const auto ratio =
        static_cast<int32_t>((uint64_t{(I - J) * 10000u} * kOverlap.reciprocal[I]) >> 40);
    return 5000 + (ratio - 5000) * kOverlap.root[I] / 43;
}

// The scratch of both vector forms (AVX2 and AVX-512): the first template's blocks as rings, the
// second's as plain blocks. Everything here derives from plain code and is wiped after use; from
// transA on only when the fine pass ran. Each block's rings are prepared one block ahead into the
// other half of the double buffers: a window load spanning two stores still in flight cannot take
// its bytes from them and would wait for both to reach the cache.
struct RingScratch {
    alignas(32) uint8_t maskA[kRingSize];
    alignas(32) uint8_t blockA[2][kRingSize];
    bool fine;
    alignas(32) uint8_t transA[2][kRingSize];
    alignas(64) uint8_t blockB[2][kBlockSize];  // 64: the AVX-512 form loads whole halves
    alignas(64) uint8_t transB[2][kBlockSize];
    alignas(64) uint8_t overlap[kShifts][kBlockSize];  // MA_s & MB, shared by every block
};
static_assert(sizeof(RingScratch) < 4096);

VOQ3_AVX2 inline void PrepareBlock(const CodeSource& a, const CodeSource& b, int j, int buffer,
                                   RingScratch& t) {
    __m256i x[4], trans[4];
    LoadBlock(a, j, x);
    if (a.transitions != nullptr) {
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) trans[i] = LoadU(a.transitions + j * kBlockSize + 32 * i);
    } else {
        TransitionsAvx2(x, trans);
    }
    StoreRing(x, t.blockA[buffer]);
    StoreRing(trans, t.transA[buffer]);
    LoadBlock(b, j, x);
    if (b.transitions != nullptr) {
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) trans[i] = LoadU(b.transitions + j * kBlockSize + 32 * i);
    } else {
        TransitionsAvx2(x, trans);
    }
    StoreBlock(x, t.blockB[buffer]);
    StoreBlock(trans, t.transB[buffer]);
}

// Both counts of the eleven shifts, paired into words for the scores. `alongside(s)` runs in the
// loop of shift s: the scalar scoring of the previous block, interleaved with this block's vector
// work so that it executes in the latter's shadow rather than after it.
template <typename Overlap, typename Alongside>
VOQ3_AVX2 inline void ShiftCounts(const uint8_t* ringA, const uint8_t* ringT, const __m256i xb[4],
                                  Overlap overlap, Alongside alongside, const Tables& tables,
                                  uint64_t totals[(kShifts + 1) / 2]) {
    __m256i counts[kShifts];
#pragma GCC unroll 1
    for (int s = 0; s < kShifts; ++s) {
        const int at = kRingStart + kMinShift + s;
        __m256i m[4], x[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            m[i] = overlap(s, i, LoadU(ringT + at + 32 * i));
            x[i] = _mm256_and_si256(_mm256_xor_si256(LoadU(ringA + at + 32 * i), xb[i]), m[i]);
        }
        counts[s] = Counts(m, x, tables);
        alongside(s);
    }
#pragma GCC unroll 6
    for (int s = 0; s < kShifts; s += 2) {
        totals[s / 2] =
            PairTotals(counts[s], s + 1 < kShifts ? counts[s + 1] : _mm256_setzero_si256());
    }
}

// Scores the shifts of one block one at a time, carried as shift_score carries them.
class BlockScorer {
public:
    void Start(const uint64_t* totals) {
        totals_ = totals;
        carried_ = 0;
    }
    int32_t Next(int s) {
        const uint64_t t = totals_[s / 2];
        carried_ = BlockScore(Field(t, s % 2), Field(t, 2 + s % 2), carried_);
        return carried_;
    }

private:
    const uint64_t* totals_ = nullptr;
    int32_t carried_ = 0;
};

// The fine pass over every code block, every shift counted in full: m = (TA_s | TB) & MA_s & MB.
VOQ3_AVX2 int32_t FineAvx2(const CodeSource& a, const CodeSource& b, const Tables& tables,
                           RingScratch& t) {
    uint64_t totals[2][(kShifts + 1) / 2];  // this block's and the previous one's
    PrepareBlock(a, b, 0, 0, t);
    int32_t sums[kShifts] = {};
    BlockScorer previous;
    for (int j = 0; j < kCodeBlocks; ++j) {
        const int buffer = j & 1;
        if (j + 1 < kCodeBlocks) PrepareBlock(a, b, j + 1, buffer ^ 1, t);
        __m256i tb[4], xb[4];
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            tb[i] = LoadA(t.transB[buffer] + 32 * i);
            xb[i] = LoadA(t.blockB[buffer] + 32 * i);
        }
        const auto overlap = [&tb, &t](int s, int i, __m256i ta) VOQ3_AVX2 {
            return _mm256_and_si256(_mm256_or_si256(ta, tb[i]), LoadA(t.overlap[s] + 32 * i));
        };
        if (j == 0) {
            ShiftCounts(
                t.blockA[buffer], t.transA[buffer], xb, overlap, [](int) {}, tables,
                totals[buffer]);
        } else {
            ShiftCounts(
                t.blockA[buffer], t.transA[buffer], xb, overlap,
                [&previous, &sums](int s) { sums[s] += previous.Next(s); }, tables, totals[buffer]);
        }
        previous.Start(totals[buffer]);
    }
#pragma GCC unroll 11
    for (int s = 0; s < kShifts; ++s) sums[s] += previous.Next(s);
    return FineRaw(sums);
}

// ---- The bounded fine pass ----
// A genuine pair has one shift far ahead of the others: the best fine sum is typically 70000-86000
// and the rest 40000-65000 (real captures of one eye, and random codes alike). So only two
// candidate shifts, the coarse pass's best and the better of its neighbours, are counted in full.
// At every other shift only J on chunks 2 and 3 (words 8-15, 1792 of the 2304 weight) is counted,
// J' <= J, and the shift's sum is settled by an upper bound when that stays below the best
// candidate's exact sum. The bound needs no count of m: m lies inside the overlap O = MA_s & MB,
// the same for every block, so I <= w(O) = M; and with ratio <= 10000 (I - J') / I and
// round_sqrt(I) within sqrt(I) +- 0.5,
//     f <= 5000 + (5000 sqrt(I) - 10000 J' / sqrt(I)) / 43 + 2500 / 43 + 1,
// which grows with I, so I = M bounds it. That is linear in J' with one slope for every block, so
// only the sum of J' over the ten blocks is needed: the counts are accumulated across blocks and
// one bound per shift is evaluated at the end. It holds only while no score carries, that is while
// I >= 650; m holds every bit of O where TB is set, so I >= M - w(~TB & MB), and when that (or a
// candidate's I) may fall under 650 the full pass runs instead. A shift whose bound does not stay
// below is counted in full in a second pass. The bounds only ever decide which way the same
// integers are computed.

constexpr int kCandidates = 2;

// The totals of four shifts' partial sums (64-bit lanes, w(m) in the low and w(x) in the high 32
// bits) as [w(m) x 4 | w(x) x 4].
VOQ3_AVX2 inline __m256i Totals4(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
    const __m256i t0 =
        _mm256_add_epi64(_mm256_unpacklo_epi64(p0, p1), _mm256_unpackhi_epi64(p0, p1));
    const __m256i t1 =
        _mm256_add_epi64(_mm256_unpacklo_epi64(p2, p3), _mm256_unpackhi_epi64(p2, p3));
    const __m256i u = _mm256_add_epi64(_mm256_permute2x128_si256(t0, t1, 0x20),
                                       _mm256_permute2x128_si256(t0, t1, 0x31));
    return _mm256_permutevar8x32_epi32(u, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// The sum of the four 64-bit lanes.
VOQ3_AVX2 inline int32_t Sum4(__m256i v) {
    const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<int32_t>(_mm_cvtsi128_si64(_mm_add_epi64(h, _mm_unpackhi_epi64(h, h))));
}

// Both counts of one shift over the whole block, as Counts lays them out; `at` is the shift's
// window in the rings.
VOQ3_AVX2 inline __m256i FullCounts(const uint8_t* ringA, const uint8_t* ringT,
                                    const uint8_t* blockB, const uint8_t* transB,
                                    const uint8_t* overlap, int at, const Tables& tables) {
    __m256i m[4], x[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        m[i] = _mm256_and_si256(_mm256_or_si256(LoadU(ringT + at + 32 * i), LoadA(transB + 32 * i)),
                                LoadA(overlap + 32 * i));
        x[i] = _mm256_and_si256(
            _mm256_xor_si256(LoadU(ringA + at + 32 * i), LoadA(blockB + 32 * i)), m[i]);
    }
    return Counts(m, x, tables);
}

// The upper bound above summed over the ten blocks, for an overlap weight M (at least 650) and the
// sum of J' over the blocks. Double precision leaves the rounding far below the margin of 2.
inline double SumBound(int32_t M, int32_t partialSum) {
    const double root = std::sqrt(static_cast<double>(M));
    return kCodeBlocks * (5000.0 + 5000.0 * root / 43.0 + 2500.0 / 43.0 + 1.0) -
           10000.0 * partialSum / (43.0 * root) + 2.0;
}

// The bounded fine pass. Returns false, having decided nothing, when an overlap may fall under 650
// or more than four shifts stay open; `raw` is then untouched.
VOQ3_AVX2 bool FineBoundedAvx2(const CodeSource& a, const CodeSource& b, const Tables& tables,
                               const __m256i mb[4], const uint64_t* coarseTotals, int first,
                               RingScratch& t, int32_t& raw) {
    const auto candidate = [first](int s) { return s >= first && s < first + kCandidates; };
    int32_t exact[kCandidates] = {};
    int32_t lowestCandidate = kMaxWeight;
    int32_t mostUnset = 0;  // the largest w(~TB & MB) of any block
    // J on chunks 2 and 3 at every other shift, summed over the blocks so far.
    __m256i partial[kShifts];
    const __m256i nibble = tables.nibble;
    const __m256i zero = _mm256_setzero_si256();
#pragma GCC unroll 11
    for (int s = 0; s < kShifts; ++s) partial[s] = zero;

    PrepareBlock(a, b, 0, 0, t);
    for (int j = 0; j < kCodeBlocks; ++j) {
        const int buffer = j & 1;
        if (j + 1 < kCodeBlocks) PrepareBlock(a, b, j + 1, buffer ^ 1, t);
        const uint8_t* ringA = t.blockA[buffer];
        const uint8_t* ringT = t.transA[buffer];
        const uint8_t* blockB = t.blockB[buffer];
        const uint8_t* transB = t.transB[buffer];

        {
            __m256i unset[4];
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i)
                unset[i] = _mm256_andnot_si256(LoadA(transB + 32 * i), mb[i]);
            mostUnset =
                std::max(mostUnset, Sum4(_mm256_sad_epu8(WeightedBytes(unset, tables), zero)));
        }

        // J on chunks 2 and 3 at the other shifts.
        {
            const __m256i tb2 = LoadA(transB + 64), tb3 = LoadA(transB + 96);
            const __m256i xb2 = LoadA(blockB + 64), xb3 = LoadA(blockB + 96);
            const auto count = [&](int s) VOQ3_AVX2 {
                const int at = kRingStart + kMinShift + s + 64;
                const uint8_t* ov = t.overlap[s] + 64;
                const __m256i x2 = _mm256_and_si256(
                    _mm256_xor_si256(LoadU(ringA + at), xb2),
                    _mm256_and_si256(_mm256_or_si256(LoadU(ringT + at), tb2), LoadA(ov)));
                const __m256i x3 = _mm256_and_si256(
                    _mm256_xor_si256(LoadU(ringA + at + 32), xb3),
                    _mm256_and_si256(_mm256_or_si256(LoadU(ringT + at + 32), tb3), LoadA(ov + 32)));
                partial[s] = _mm256_add_epi64(
                    partial[s],
                    _mm256_sad_epu8(_mm256_add_epi8(WeightedPop(tables.w34, x2, nibble),
                                                    WeightedPop(tables.w43, x3, nibble)),
                                    zero));
            };
            // Unrolled, so that every window is a constant offset; the branches go the same way
            // for every block.
#pragma GCC unroll 11
            for (int s = 0; s < kShifts; ++s) {
                if (!candidate(s)) count(s);
            }
        }

        // The candidates in full, their counts packed into one word (a store and narrower loads
        // would wait for the store to complete).
        static_assert(kCandidates == 2);
        const uint64_t pair =
            PairTotals(FullCounts(ringA, ringT, blockB, transB, t.overlap[first],
                                  kRingStart + kMinShift + first, tables),
                       FullCounts(ringA, ringT, blockB, transB, t.overlap[first + 1],
                                  kRingStart + kMinShift + first + 1, tables));
        for (int c = 0; c < kCandidates; ++c) {
            const uint32_t I = Field(pair, c);
            lowestCandidate = std::min(lowestCandidate, static_cast<int32_t>(I));
            exact[c] += BlockScore(I, Field(pair, 2 + c), 0);  // I >= 650 is checked below
        }
    }
    if (lowestCandidate < kMinOverlap) return false;
    const int32_t best = *std::max_element(exact, exact + kCandidates);

    // The shifts the bounds leave open (a second peak) are counted in full in a second pass; no
    // score carries, so each sum is its own.
    int open[4];
    int opened = 0;
    for (int s = 0; s < kShifts; ++s) {
        if (candidate(s)) continue;
        // The overlap's weight is the coarse pass's I at this shift.
        const auto M = static_cast<int32_t>(Field(coarseTotals[s / 2], s % 2));
        if (M - mostUnset < kMinOverlap) return false;
        if (SumBound(M, Sum4(partial[s])) >= static_cast<double>(best)) {
            if (opened == 4) return false;
            open[opened++] = s;
        }
    }
    int32_t highest = best;
    if (opened > 0) {
        int32_t exactOpen[4] = {};
        PrepareBlock(a, b, 0, 0, t);
        for (int j = 0; j < kCodeBlocks; ++j) {
            const int buffer = j & 1;
            if (j + 1 < kCodeBlocks) PrepareBlock(a, b, j + 1, buffer ^ 1, t);
            __m256i counts[4];
#pragma GCC unroll 1
            for (int c = 0; c < opened; ++c) {
                counts[c] = FullCounts(t.blockA[buffer], t.transA[buffer], t.blockB[buffer],
                                       t.transB[buffer], t.overlap[open[c]],
                                       kRingStart + kMinShift + open[c], tables);
            }
            for (int c = opened; c < 4; ++c) counts[c] = _mm256_setzero_si256();
            alignas(32) int32_t full[8];
            StoreA(reinterpret_cast<uint8_t*>(full),
                   Totals4(counts[0], counts[1], counts[2], counts[3]));
            for (int c = 0; c < opened; ++c) {
                exactOpen[c] += BlockScore(static_cast<uint32_t>(full[c]),
                                           static_cast<uint32_t>(full[4 + c]), 0);
            }
        }
        for (int c = 0; c < opened; ++c) highest = std::max(highest, exactOpen[c]);
    }
    raw = highest > 0 ? highest / 10 : 0;
    return true;
}

VOQ3_AVX2 int32_t CompareAvx2Core(const CodeSource& a, const CodeSource& b, RingScratch& t) {
    const Tables tables = MakeTables();
    uint64_t totals[(kShifts + 1) / 2];
    __m256i mb[4], xb[4];
    LoadBlock(a, kMaskBlock, mb);
    StoreRing(mb, t.maskA);
    LoadBlock(a, 0, xb);
    StoreRing(xb, t.blockA[0]);
    LoadBlock(b, kMaskBlock, mb);
    LoadBlock(b, 0, xb);

    // Coarse pass over block 0: m = MA_s & MB.
    ShiftCounts(
        t.blockA[0], t.maskA, xb,
        [&mb](int, int i, __m256i ma) VOQ3_AVX2 { return _mm256_and_si256(ma, mb[i]); }, [](int) {},
        tables, totals);
    BlockScorer coarse;
    coarse.Start(totals);
    int32_t scores[kShifts];
    int32_t best = 0;
    int bestShift = 0;
#pragma GCC unroll 11
    for (int s = 0; s < kShifts; ++s) {
        scores[s] = coarse.Next(s);
        if (scores[s] > best) {
            best = scores[s];
            bestShift = s;
        }
    }
    if (best < kCoarseAccept) return best - 500 > 0 ? best - 500 : 0;
    // The fine pass's candidates: the coarse best and the better of its neighbours.
    const int first =
        bestShift == 0 || (bestShift < kShifts - 1 && scores[bestShift + 1] > scores[bestShift - 1])
            ? bestShift
            : bestShift - 1;

    t.fine = true;
#pragma GCC unroll 11
    for (int s = 0; s < kShifts; ++s) {
        const int at = kRingStart + kMinShift + s;
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i) {
            StoreA(t.overlap[s] + 32 * i, _mm256_and_si256(LoadU(t.maskA + at + 32 * i), mb[i]));
        }
    }
    int32_t raw;
    if (FineBoundedAvx2(a, b, tables, mb, totals, first, t, raw)) return raw;
    return FineAvx2(a, b, tables, t);
}

// A vector form's comparison over a scratch that is wiped afterwards (its fine part only when
// used).
template <int32_t (*Core)(const CodeSource&, const CodeSource&, RingScratch&)>
int32_t CompareVector(const CodeSource& a, const CodeSource& b) {
    RingScratch scratch;
    scratch.fine = false;
    const int32_t raw = Core(a, b, scratch);
    secure_wipe(&scratch, scratch.fine ? sizeof scratch : offsetof(RingScratch, transA));
    return raw;
}

constexpr auto CompareAvx2 = CompareVector<CompareAvx2Core>;

// ---- AVX-512 form ----
// The scratch and ring layout of the AVX2 form, with a block held as two 64-byte halves. The
// processor counts each 64-bit word's bits itself and the word weights go in with one
// multiply-add, which removes most of the per-shift work of the AVX2 form's nibble tables;
// ternary logic, byte permutes and bit-matrix products shorten the transition marking.

#define VOQ3_AVX512                                                                \
    __attribute__((                                                                \
        target("avx2,popcnt,avx512f,avx512vl,avx512bw,avx512vbmi,avx512vpopcntdq," \
               "avx512ifma,gfni")))

// g++ 12 warns about the undefined upper lanes that some plain intrinsics start from, so the
// forms with a zeroing mask stand in for them here.
constexpr __mmask8 kAll = 0xFF;

VOQ3_AVX512 inline __m512i LoadU512(const uint8_t* p) {
    return _mm512_loadu_si512(p);
}

// The sum of the eight 64-bit lanes.
VOQ3_AVX512 inline uint64_t Sum512(__m512i v) {
    const __m256i sum = _mm256_add_epi64(_mm512_maskz_extracti64x4_epi64(kAll, v, 0),
                                         _mm512_maskz_extracti64x4_epi64(kAll, v, 1));
    __m128i h = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    h = _mm_add_epi64(h, _mm_unpackhi_epi64(h, h));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(h));
}

// Block j of a source as two halves, unmasked as LoadBlock unmasks it.
VOQ3_AVX512 inline void LoadBlock512(const CodeSource& src, int j, __m512i v[2]) {
    const uint8_t* block = src.code + j * kBlockSize;
    for (int i = 0; i < 2; ++i) v[i] = LoadU512(block + 64 * i);
    if (src.key == nullptr) return;
    const uint8_t* other = src.key + 8 * (j + 1);
    for (int i = 0; i < 2; ++i) {
        v[i] = _mm512_ternarylogic_epi64(v[i], LoadU512(src.key + 64 * i), LoadU512(other + 64 * i),
                                         0x96);
    }
}

// Transition bits as TransitionsAvx2 forms them, on two halves. The neighbouring columns come
// from byte permutes across both halves, and the shifts inside each byte are bit-matrix products.
VOQ3_AVX512 inline void Transitions512(const __m512i x[2], __m512i t[2]) {
    struct Indices {
        alignas(64) uint8_t previous[64];
        alignas(64) uint8_t next[64];
    };
    // Index 64 + i picks byte i of the other half.
    static constexpr Indices kIndices = [] {
        Indices ix{};
        for (int i = 0; i < 64; ++i) {
            ix.previous[i] = static_cast<uint8_t>(i == 0 ? 64 + 63 : i - 1);
            ix.next[i] = static_cast<uint8_t>(i == 63 ? 64 : i + 1);
        }
        return ix;
    }();
    // Row 7 - i of a matrix gives output bit i: each bit moves one place up, or one down.
    const __m512i up = _mm512_set1_epi64(0x0001020408102040);
    const __m512i down = _mm512_set1_epi64(0x0204081020408000);
    const __m512i previous = _mm512_load_si512(kIndices.previous);
    const __m512i next = _mm512_load_si512(kIndices.next);
    for (int h = 0; h < 2; ++h) {
        const __m512i before = _mm512_permutex2var_epi8(x[h], previous, x[1 - h]);
        const __m512i after = _mm512_permutex2var_epi8(x[h], next, x[1 - h]);
        const __m512i any = _mm512_ternarylogic_epi64(before, x[h], after, 0xFE);  // a | b | c
        const __m512i all = _mm512_ternarylogic_epi64(before, x[h], after, 0x80);  // a & b & c
        const __m512i grown =
            _mm512_ternarylogic_epi64(any, _mm512_gf2p8affine_epi64_epi8(any, up, 0),
                                      _mm512_gf2p8affine_epi64_epi8(any, down, 0), 0xFE);
        // A missing row counts as set for the erosion: the constant sets the bit a shift empties.
        const __m512i shrunkRows = _mm512_and_si512(_mm512_gf2p8affine_epi64_epi8(all, up, 0x01),
                                                    _mm512_gf2p8affine_epi64_epi8(all, down, 0x80));
        t[h] = _mm512_ternarylogic_epi64(grown, all, shrunkRows, 0x70);  // a & ~(b & c)
    }
}

// A ring as StoreRing lays it out.
VOQ3_AVX512 inline void StoreRing512(const __m512i v[2], uint8_t* ring) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(ring),
                       _mm512_maskz_extracti64x4_epi64(kAll, v[1], 1));
    _mm512_storeu_si512(ring + kRingStart, v[0]);
    _mm512_storeu_si512(ring + kRingStart + 64, v[1]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(ring + kRingStart + kBlockSize),
                       _mm512_maskz_extracti64x4_epi64(kAll, v[0], 0));
}

VOQ3_AVX512 inline void Prepare512(const CodeSource& src, int j, __m512i x[2], __m512i trans[2]) {
    LoadBlock512(src, j, x);
    if (src.transitions != nullptr) {
        for (int i = 0; i < 2; ++i) trans[i] = LoadU512(src.transitions + j * kBlockSize + 64 * i);
    } else {
        Transitions512(x, trans);
    }
}

VOQ3_AVX512 inline void PrepareBlock512(const CodeSource& a, const CodeSource& b, int j, int buffer,
                                        RingScratch& t) {
    __m512i x[2], trans[2];
    Prepare512(a, j, x, trans);
    StoreRing512(x, t.blockA[buffer]);
    StoreRing512(trans, t.transA[buffer]);
    Prepare512(b, j, x, trans);
    for (int i = 0; i < 2; ++i) {
        _mm512_store_si512(t.blockB[buffer] + 64 * i, x[i]);
        _mm512_store_si512(t.transB[buffer] + 64 * i, trans[i]);
    }
}

// Both counts of the eleven shifts, paired into words for the scores as PairTotals pairs them.
// `overlap(s, half, ta)` gives the overlap half for shift s from the rotated window `ta` of ringT.
template <typename Overlap, typename Alongside>
VOQ3_AVX512 inline void ShiftCounts512(const uint8_t* ringA, const uint8_t* ringT,
                                       const __m512i xb[2], Overlap overlap, Alongside alongside,
                                       uint64_t totals[(kShifts + 1) / 2]) {
    // Words 8-15 weigh 3, 3, 4, 4, 4, 4, 3, 3; the word counts of w(x) go to the high halves.
    constexpr int64_t k3 = int64_t{3} << 32, k4 = int64_t{4} << 32;
    const __m512i weights = _mm512_setr_epi64(3, 3, 4, 4, 4, 4, 3, 3);
    const __m512i weightsHigh = _mm512_setr_epi64(k3, k3, k4, k4, k4, k4, k3, k3);
    const __m512i high = _mm512_set1_epi64(int64_t{1} << 32);
    __m512i counts[kShifts];
#pragma GCC unroll 1
    for (int s = 0; s < kShifts; ++s) {
        const int at = kRingStart + kMinShift + s;
        const __m512i m0 = overlap(s, 0, LoadU512(ringT + at));
        const __m512i m1 = overlap(s, 1, LoadU512(ringT + at + 64));
        // (a ^ b) & m as one three-input operation.
        const __m512i x0 = _mm512_ternarylogic_epi64(LoadU512(ringA + at), xb[0], m0, 0x28);
        const __m512i x1 = _mm512_ternarylogic_epi64(LoadU512(ringA + at + 64), xb[1], m1, 0x28);
        // Per word: w(m) in the low 32 bits, w(x) in the high (a word's share is at most 256).
        __m512i c = _mm512_madd52lo_epu64(_mm512_popcnt_epi64(m0), _mm512_popcnt_epi64(x0), high);
        c = _mm512_madd52lo_epu64(c, _mm512_popcnt_epi64(m1), weights);
        counts[s] = _mm512_madd52lo_epu64(c, _mm512_popcnt_epi64(x1), weightsHigh);
        alongside(s);
    }
    // Two shifts per word in four 16-bit fields, as PairTotals lays them out; every field of the
    // eight-word sum is at most 2304.
#pragma GCC unroll 6
    for (int s = 0; s < kShifts; s += 2) {
        const __m512i second = s + 1 < kShifts ? counts[s + 1] : _mm512_setzero_si512();
        totals[s / 2] =
            Sum512(_mm512_add_epi64(counts[s], _mm512_maskz_slli_epi64(kAll, second, 16)));
    }
}

VOQ3_AVX512 int32_t CompareAvx512Core(const CodeSource& a, const CodeSource& b, RingScratch& t) {
    uint64_t totals[2][(kShifts + 1) / 2];  // this block's and the previous one's
    __m512i mb[2], xb[2];
    LoadBlock512(a, kMaskBlock, mb);
    StoreRing512(mb, t.maskA);
    LoadBlock512(a, 0, xb);
    StoreRing512(xb, t.blockA[0]);
    LoadBlock512(b, kMaskBlock, mb);
    LoadBlock512(b, 0, xb);

    // Coarse pass over block 0: m = MA_s & MB.
    ShiftCounts512(
        t.blockA[0], t.maskA, xb,
        [&mb](int, int i, __m512i ma) VOQ3_AVX512 { return _mm512_and_si512(ma, mb[i]); },
        [](int) {}, totals[0]);
    BlockScorer coarse;
    coarse.Start(totals[0]);
    int32_t best = 0;
#pragma GCC unroll 11
    for (int s = 0; s < kShifts; ++s) best = std::max(best, coarse.Next(s));
    if (best < kCoarseAccept) return best - 500 > 0 ? best - 500 : 0;

    // Fine pass over every code block: m = (TA_s | TB) & MA_s & MB.
    t.fine = true;
#pragma GCC unroll 11
    for (int s = 0; s < kShifts; ++s) {
        const int at = kRingStart + kMinShift + s;
        for (int i = 0; i < 2; ++i) {
            _mm512_store_si512(t.overlap[s] + 64 * i,
                               _mm512_and_si512(LoadU512(t.maskA + at + 64 * i), mb[i]));
        }
    }
    PrepareBlock512(a, b, 0, 0, t);
    int32_t sums[kShifts] = {};
    BlockScorer previous;
    for (int j = 0; j < kCodeBlocks; ++j) {
        const int buffer = j & 1;
        if (j + 1 < kCodeBlocks) PrepareBlock512(a, b, j + 1, buffer ^ 1, t);
        __m512i tb[2];
        for (int i = 0; i < 2; ++i) {
            tb[i] = _mm512_load_si512(t.transB[buffer] + 64 * i);
            xb[i] = _mm512_load_si512(t.blockB[buffer] + 64 * i);
        }
        // (ta | tb) & overlap as one three-input operation.
        const auto overlap = [&tb, &t](int s, int i, __m512i ta) VOQ3_AVX512 {
            return _mm512_ternarylogic_epi64(ta, tb[i], _mm512_load_si512(t.overlap[s] + 64 * i),
                                             0xA8);
        };
        if (j == 0) {
            ShiftCounts512(
                t.blockA[buffer], t.transA[buffer], xb, overlap, [](int) {}, totals[buffer]);
        } else {
            ShiftCounts512(
                t.blockA[buffer], t.transA[buffer], xb, overlap,
                [&previous, &sums](int s) { sums[s] += previous.Next(s); }, totals[buffer]);
        }
        previous.Start(totals[buffer]);
    }
#pragma GCC unroll 11
    for (int s = 0; s < kShifts; ++s) sums[s] += previous.Next(s);
    return FineRaw(sums);
}

constexpr auto CompareAvx512 = CompareVector<CompareAvx512Core>;

// The comparison in the best form this processor runs; every form gives the same integers.
using CompareFn = int32_t (*)(const CodeSource&, const CodeSource&);

template <auto Coarse, auto Fine>
inline __attribute__((always_inline)) int32_t CompareWords(const CodeSource& a,
                                                           const CodeSource& b) {
    constexpr auto TransitionsWords = [](const uint8_t* ext, uint8_t* out) {
        Transitions(ext + 16, out);
    };
    WordScratch scratch;
    const int32_t raw = CompareCore<Coarse, Fine, TransitionsWords>(a, b, scratch);
    secure_wipe(&scratch, scratch.fine ? sizeof scratch : offsetof(WordScratch, transA));
    return raw;
}

__attribute__((target("popcnt"))) int32_t ComparePopcnt(const CodeSource& a, const CodeSource& b) {
    return CompareWords<CoarsePopcnt, FinePopcnt>(a, b);
}

int32_t ComparePortable(const CodeSource& a, const CodeSource& b) {
    return CompareWords<CoarsePortable, FinePortable>(a, b);
}

const CompareFn kBest = [] {
    if (compare_kernel_supported(CompareKernel::kAvx512)) return CompareAvx512;
    if (compare_kernel_supported(CompareKernel::kAvx2)) return CompareAvx2;
    if (compare_kernel_supported(CompareKernel::kPopcnt)) return ComparePopcnt;
    return ComparePortable;
}();

CompareFn CompareFor(CompareKernel kernel) {
    switch (kernel) {
        case CompareKernel::kAvx512:
            return CompareAvx512;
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

bool compare_kernel_supported(CompareKernel kernel) {
    __builtin_cpu_init();
    switch (kernel) {
        case CompareKernel::kAvx512:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                   __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
                   __builtin_cpu_supports("avx512vpopcntdq") &&
                   __builtin_cpu_supports("avx512ifma") && __builtin_cpu_supports("gfni");
        case CompareKernel::kAvx2:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
        case CompareKernel::kPopcnt:
            return __builtin_cpu_supports("popcnt");
        case CompareKernel::kPortable:
        case CompareKernel::kBest:
            break;
    }
    return true;
}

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
    return CompareFor(kernel)(a, b);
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
