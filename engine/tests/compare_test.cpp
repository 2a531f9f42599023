#include "compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "EngineTesting.h"
#include "arena.h"
#include "template.h"

namespace voq3 {
namespace {

using testing::MakeTemplate;
using testing::PlainCode;
using testing::RandomCode;
using testing::RotatedCode;
using testing::TestKeys;

TEST(ScoreMapping, SampleValues) {
    const std::pair<int32_t, int32_t> cases[] = {{0, 0},       {5500, 0},    {5501, 0},
                                                 {5502, 101},  {6000, 534},  {7000, 2271},
                                                 {7800, 4497}, {7801, 4500}, {10581, 4500}};
    for (auto [raw, score] : cases) EXPECT_EQ(map_score(raw), score) << raw;
}

TEST(ShiftScore, ExtremesAndCarry) {
    struct Case {
        int32_t I, J, previous, expected;
    };
    const Case cases[] = {{2304, 0, 0, 10581}, {2304, 2304, 0, -581}, {2304, 1152, 0, 5000},
                          {650, 0, 0, 7906},   {649, 0, 123, 123},    {0, 0, -7, -7},
                          {1000, 999, 0, 1287}};
    for (const Case& c : cases) {
        EXPECT_EQ(shift_score(c.I, c.J, c.previous), c.expected) << c.I << "/" << c.J;
    }
    // Every count a block can produce, against the formula with true divisions.
    for (int32_t I = 650; I <= 2304; ++I) {
        for (int32_t J = 0; J <= I; ++J) {
            const int32_t expected =
                5000 + ((I - J) * 10000 / I - 5000) * static_cast<int32_t>(round_sqrt(I)) / 43;
            ASSERT_EQ(shift_score(I, J, 0), expected) << I << "/" << J;
        }
    }
}

TEST(BlockOperations, WeightsRotationsAndTransitions) {
    uint8_t ones[kBlockSize];
    std::memset(ones, 0xFF, sizeof ones);
    EXPECT_EQ(weighted_count(ones), 2304);
    uint8_t block[kBlockSize] = {};
    block[0] = 1;      // word 0: weight 1
    block[72] = 3;     // word 9: weight 3
    block[80] = 0x80;  // word 10: weight 4
    block[127] = 1;    // word 15: weight 3
    EXPECT_EQ(weighted_count(block), 1 + 6 + 4 + 3);

    std::mt19937 rng(9);
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    uint8_t copies[kRotatedCopiesSize];
    rotated_copies(block, copies);
    for (int s = -16; s <= 19; ++s) {
        const uint8_t* w = rotated_window(copies, s);
        EXPECT_EQ((w - copies - 16) % kRotatedCopiesSize % 4, 0) << "window not word-aligned";
        for (int m = 0; m < 128; ++m) ASSERT_EQ(w[m], block[((m + s) % 128 + 128) % 128]) << s;
    }

    // Transition bits against the 3 x 3 definition, on sparse and dense blocks.
    for (int density : {1, 4, 8}) {
        for (auto& b : block) {
            uint8_t v = 0;
            for (int r = 0; r < 8; ++r)
                v |= static_cast<uint8_t>((rng() % 8 < unsigned(density)) << r);
            b = v;
        }
        uint8_t t[kBlockSize];
        mark_transition_bits(block, t);
        for (int c = 0; c < 128; ++c) {
            for (int r = 0; r < 8; ++r) {
                bool zero = false, one = false;
                for (int dr = -1; dr <= 1; ++dr) {
                    if (r + dr < 0 || r + dr > 7) continue;
                    for (int dc = -1; dc <= 1; ++dc) {
                        ((block[(c + dc + 128) % 128] >> (r + dr)) & 1 ? one : zero) = true;
                    }
                }
                ASSERT_EQ((t[c] >> r) & 1, zero && one) << c << "/" << r;
            }
        }
    }
}

// Every form this processor can run (the AVX2 one on an AVX-512 processor too); the portable one
// always.
std::vector<CompareKernel> Kernels() {
    std::vector<CompareKernel> kernels;
    for (CompareKernel k : {CompareKernel::kBest, CompareKernel::kAvx512, CompareKernel::kAvx2,
                            CompareKernel::kPopcnt, CompareKernel::kPortable}) {
        if (compare_kernel_supported(k)) kernels.push_back(k);
    }
    return kernels;
}

// Rewrites code blocks 0 to `blocks` - 1 so that their rows run in long stretches, as real iris
// codes do: each bit flips from one column to the next with probability `changeRate`.
void SmoothBlocks(PlainCode& code, std::mt19937& rng, int blocks, double changeRate) {
    std::bernoulli_distribution change(changeRate);
    for (int j = 0; j < blocks; ++j) {
        auto v = static_cast<uint8_t>(rng());
        for (int c = 0; c < 128; ++c) {
            for (int r = 0; r < 8; ++r) {
                if (change(rng)) v ^= static_cast<uint8_t>(1 << r);
            }
            code[j * 128 + c] = v;
        }
    }
}

// A code whose blocks are all smooth: few transition bits, so the fine pass's overlaps are far
// smaller than the masks'.
PlainCode SmoothCode(std::mt19937& rng, double maskDensity) {
    PlainCode code = RandomCode(rng, maskDensity);
    SmoothBlocks(code, rng, 10, 0.15);
    return code;
}

// Checks that every form this processor can run scores the pair as `expected`.
void ExpectEveryFormGives(int32_t expected, const PlainCode& a, const PlainCode& b, int pair) {
    static const std::vector<CompareKernel> kernels = Kernels();
    const DeserializedFeatures ta = MakeTemplate(TestKeys(), a);
    const DeserializedFeatures tb = MakeTemplate(TestKeys(), b);
    for (CompareKernel kernel : kernels) {
        ASSERT_EQ(compare_codes(ta, tb, kernel), expected)
            << "pair " << pair << " kernel " << static_cast<int>(kernel);
    }
}

// The strongest check: the production comparison against bit loops over the definition, on
// unrelated pairs (coarse rejection), related pairs at various shifts and noise (fine pass), and
// masks from full to sparse.
TEST(CompareCodes, EqualsTheBitByBitReference) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> density(0.05, 1.0);
    std::uniform_real_distribution<double> noise(0.0, 0.45);
    std::uniform_int_distribution<int> shift(-8, 8);
    int finePasses = 0;
    for (int i = 0; i < 3000; ++i) {
        const PlainCode a =
            i % 7 == 3 ? SmoothCode(rng, density(rng)) : RandomCode(rng, density(rng));
        PlainCode b = i % 3 == 0 ? RandomCode(rng, density(rng))
                                 : RotatedCode(a, shift(rng), rng, noise(rng));
        if (i % 5 == 1) {
            const PlainCode other = RandomCode(rng, density(rng));
            std::memcpy(b.data() + 1280, other.data() + 1280, 128);  // an independent mask
        }
        const int32_t expected = testing::NaiveCompareCodes(a, b);
        ASSERT_NO_FATAL_FAILURE(ExpectEveryFormGives(expected, a, b, i));
        finePasses += expected >= 5500;
    }
    EXPECT_GT(finePasses, 500) << "too few pairs reached the fine pass";
}

// Pairs built so that the AVX2 form's shortcut for genuine pairs (J on words 8-15 for most shifts,
// full counts at the coarse best and its better neighbour) cannot settle the fine pass, or settles
// it at the edges of the shift range: every form must still give the reference's integers.
TEST(CompareCodes, GenuinePairsAtTheShortcutsEdges) {
    struct Case {
        const char* name;
        // Makes b for pair `pair`; may rewrite a too.
        PlainCode (*make)(std::mt19937& rng, int pair, PlainCode& a);
    };
    const Case cases[] = {
        {"best shift -5",
         [](std::mt19937& rng, int, PlainCode& a) { return RotatedCode(a, -5, rng, 0.1); }},
        {"best shift +5",
         [](std::mt19937& rng, int, PlainCode& a) { return RotatedCode(a, 5, rng, 0.1); }},
        {"two shifts alike",
         [](std::mt19937& rng, int, PlainCode& a) {
             // The match moves between neighbouring shifts from block to block.
             PlainCode b = RotatedCode(a, 1, rng, 0.1);
             const PlainCode other = RotatedCode(a, 2, rng, 0.1);
             for (int j = 1; j < 10; j += 2) {
                 std::memcpy(b.data() + j * 128, other.data() + j * 128, 128);
             }
             return b;
         }},
        {"two peaks far apart",
         [](std::mt19937& rng, int, PlainCode& a) {
             // Blocks 0-4 match at shift -4, blocks 5-9 at +4: the coarse pass sees only the
             // first, and the second's sum is as high.
             PlainCode b = RotatedCode(a, -4, rng, 0.05);
             const PlainCode other = RotatedCode(a, 4, rng, 0.05);
             std::memcpy(b.data() + 5 * 128, other.data() + 5 * 128, 5 * 128);
             return b;
         }},
        {"sparse words 8-15",
         [](std::mt19937& rng, int, PlainCode& a) {
             // Both masks: words 0-7 full, the rest mostly clear: the coarse overlap passes 650
             // while words 8-15 alone stay under it.
             PlainCode b = RotatedCode(a, 2, rng, 0.05);
             for (int c = 0; c < 128; ++c) b[1280 + c] = c < 64 ? 0xFF : (c % 2 == 0 ? 0x0F : 0);
             std::memcpy(a.data() + 1280, b.data() + 1280, 128);
             return b;
         }},
        {"smooth codes",
         [](std::mt19937& rng, int pair, PlainCode& a) {
             // A smooth code against a noisy rotation of itself.
             a = SmoothCode(rng, 0.97);
             std::mt19937 noise(pair);
             return RotatedCode(a, pair % 11 - 5, noise, 0.08);
         }},
        {"a weak coarse choice, the match at the far end",
         [](std::mt19937& rng, int, PlainCode& a) {
             // Block 0 matches at -5, blocks 1-9 at +5: the coarse choice's fine sum is only about
             // 55000, so the bounds of all nine other shifts stay above it, and the best shift is
             // the last of them.
             PlainCode b = RotatedCode(a, 5, rng, 0.05);
             const PlainCode other = RotatedCode(a, -5, rng, 0.05);
             std::memcpy(b.data(), other.data(), 128);
             return b;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(99);
        int finePasses = 0;
        for (int i = 0; i < 12; ++i) {
            PlainCode a = RandomCode(rng, 0.95);
            const PlainCode b = c.make(rng, i, a);
            const int32_t expected = testing::NaiveCompareCodes(a, b);
            finePasses += expected >= 5500;
            ASSERT_NO_FATAL_FAILURE(ExpectEveryFormGives(expected, a, b, i));
        }
        EXPECT_GT(finePasses, 6) << "the case should reach the fine pass";
    }
}

// A second peak whose fine sum lies just above the coarse choice's and just under its upper bound.
// Every byte of every block is 0x55 or 0xAA, so every bit is a transition and the fine overlap is
// the mask overlap; both masks cover columns 64-122 (words 8-15, where the bound's partial count
// is the whole count) less four weight-4 bits, so the overlap at +3 and at -3 is
// 1672 - 72 - 32 = 1568, whose round_sqrt 40 lies 0.4 above its root, the bound's widest rounding.
// The code repeats every 6 columns (the masks keep clear of the seam, where 128 columns end inside
// a period): blocks 0-4 of b are a rotated by -3, blocks 5-9 by +3, and a matches b exactly at
// both shifts, ten blocks of
// 5000 + 5000 x 40 / 43 = 9651. Single bits flipped in columns 120-122 of blocks 1-9, which only
// the overlap at -3 holds, leave the coarse pass at -3 but put its sum below the one at +3.
TEST(CompareCodes, SecondPeakJustUnderItsBound) {
    const uint8_t period[6] = {0x55, 0x55, 0xAA, 0x55, 0xAA, 0xAA};
    PlainCode a{};
    for (int j = 0; j < 10; ++j)
        for (int c = 0; c < 128; ++c) a[j * 128 + c] = period[c % 6];
    uint8_t mask[kBlockSize] = {};
    std::memset(mask + 64, 0xFF, 59);
    for (int k = 0; k < 4; ++k) mask[84 + k] &= ~(1 << k);
    std::memcpy(a.data() + 1280, mask, kBlockSize);
    for (int flips : {1, 10, 20}) {
        SCOPED_TRACE(flips);
        PlainCode b = a;
        for (int j = 0; j < 10; ++j)
            for (int c = 0; c < 128; ++c)
                b[j * 128 + c] = a[j * 128 + (c + (j < 5 ? -3 : 3) + 128) % 128];
        for (int k = 0; k < flips; ++k) b[(1 + k % 9) * 128 + 120 + k / 9] ^= 1;
        ASSERT_EQ(testing::NaiveCompareCodes(a, b), 9651);
        ASSERT_NO_FATAL_FAILURE(ExpectEveryFormGives(9651, a, b, flips));
    }
}

// Masks at the edges of the weights and of the 650 overlap, genuine and impostor, in every form.
TEST(CompareCodes, EdgeMasksInEveryForm) {
    struct Case {
        const char* name;
        uint8_t (*mask)(int column);
    };
    const Case cases[] = {
        {"full", [](int) -> uint8_t { return 0xFF; }},
        {"words 0-7 only (at most 512)", [](int c) -> uint8_t { return c < 64 ? 0xFF : 0; }},
        {"words 10-13 only (weight 4)",
         [](int c) -> uint8_t { return c >= 80 && c < 112 ? 0xFF : 0; }},
        {"words 8-15 only", [](int c) -> uint8_t { return c >= 64 ? 0xFF : 0; }},
        {"every other column", [](int c) -> uint8_t { return c % 2 ? 0xFF : 0; }},
        {"rows 0-2", [](int) -> uint8_t { return 0x07; }},
        {"empty", [](int) -> uint8_t { return 0; }},
    };
    std::mt19937 rng(4711);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 6; ++i) {
            PlainCode a = RandomCode(rng);
            for (int col = 0; col < 128; ++col) a[1280 + col] = c.mask(col);
            PlainCode b = i < 4 ? RotatedCode(a, i - 2, rng, 0.05 * i) : RandomCode(rng);
            for (int col = 0; col < 128; ++col) b[1280 + col] = c.mask(col);
            const int32_t expected = testing::NaiveCompareCodes(a, b);
            ASSERT_NO_FATAL_FAILURE(ExpectEveryFormGives(expected, a, b, i));
        }
    }
}

// Overlaps that fall under 650 in some blocks only, away from the coarse best, so scores carry
// between shifts there. a's mask covers 32 columns, b's is full; blocks 0-4 are smooth (few
// transition bits) and match at shift -3, blocks 5-9 are random and match at +2. At +2 the smooth
// blocks' I falls under 650 and they carry their score from +1, which in many pairs lifts the sum
// at +2 above the coarse pass's choice: a form that scored +2 without the carry returns less.
TEST(CompareCodes, OverlapsUnder650CarryAwayFromTheCoarseBest) {
    std::mt19937 rng(7);
    int finePasses = 0;
    for (int i = 0; i < 16; ++i) {
        PlainCode a = RandomCode(rng);
        for (int c = 0; c < 128; ++c) a[1280 + c] = c >= 56 && c < 88 ? 0xFF : 0;
        SmoothBlocks(a, rng, 5, 0.12);
        PlainCode b = RotatedCode(a, -3, rng, 0.08);
        const PlainCode other = RotatedCode(a, 2, rng, 0.05);
        std::memcpy(b.data() + 5 * 128, other.data() + 5 * 128, 5 * 128);
        std::memset(b.data() + 1280, 0xFF, 128);
        const int32_t expected = testing::NaiveCompareCodes(a, b);
        finePasses += expected >= 5500;
        ASSERT_NO_FATAL_FAILURE(ExpectEveryFormGives(expected, a, b, i));
    }
    EXPECT_GT(finePasses, 8) << "the pairs should reach the fine pass";
}

// As above, but the overlap falls under 650 only away from the coarse choice and its neighbours:
// there the shortcut cannot tell from the candidates' counts. Full masks and codes of
// alternating-bit bytes (every bit a transition, so I = 2304) in blocks 0-8; b's blocks 0-3 are a
// rotated by -4, blocks 4-8 by +2. b's block 9 is blank, and a's block 9 holds bits in columns
// 46-83 only, so its transitions, columns 45-84, are the only ones of the block: I = 696 - 24 s,
// 648 at +2, where block 9 carries its score from +1 into the winning sum.
TEST(CompareCodes, OverlapUnder650InOneBlockAtTheWinningShiftOnly) {
    std::mt19937 rng(5);
    PlainCode a{};
    for (int i = 0; i < 1280; ++i) a[i] = rng() & 1 ? 0x55 : 0xAA;
    std::memset(a.data() + 9 * 128, 0, 128);
    for (int c = 46; c < 84; ++c) a[9 * 128 + c] = rng() & 1 ? 0x55 : 0xAA;
    std::memset(a.data() + 1280, 0xFF, 128);
    PlainCode b = a;
    for (int j = 0; j < 9; ++j)
        for (int c = 0; c < 128; ++c)
            b[j * 128 + c] = a[j * 128 + (c + (j < 4 ? -4 : 2) + 128) % 128];
    std::memset(b.data() + 9 * 128, 0, 128);
    const int32_t expected = testing::NaiveCompareCodes(a, b);
    ASSERT_GT(expected, 7500) << "the sum at +2 should win";
    ASSERT_NO_FATAL_FAILURE(ExpectEveryFormGives(expected, a, b, 0));
}

// An overlap under 650 at one of the two shifts that the AVX2 form's shortcut counts in full (the
// coarse best and its better neighbour), with every other shift settled by its bound, so the
// shortcut itself must notice the carry. Every byte outside the zero runs below is 0x55 or 0xAA,
// so every bit there is a transition. b's mask is full; a's is clear in columns 4 and 116, which
// costs the overlap 8 + 24 = 32 at shifts -5..4 (I = 2272) and 24 + 32 = 56 at +5 (I = 2248).
// Blocks 0-7 of b are a rotated by +5 (J = 0 there: 5000 + 5000 x round_sqrt(2248) / 43 = 10465,
// and block 0 puts the coarse best at +5, so the candidates are +4 and +5). Blocks 8 and 9 of b
// are zero in columns 34-111, with no transitions in columns 35-110 (weight 232 + 384 + 992 =
// 1608), and a rotated by +4 (a also zero in column 116, out of the overlap at +4): at +4,
// I = 2272 - 1608 = 664 and J = 0, 5000 + 5000 x 26 / 43 = 8023; at +5 a's zero run still covers
// b's, so I = 2248 - 1608 = 640 and the block carries 8023. The sum at +5 is 8 x 10465 + 2 x 8023
// = 99766, raw 9976; scored without the carry it would be 83720, above every other shift's bound.
TEST(CompareCodes, OverlapUnder650AtACandidateShiftOfTheShortcut) {
    std::mt19937 rng(11);
    const auto pattern = [&rng] { return static_cast<uint8_t>(rng() & 1 ? 0x55 : 0xAA); };
    PlainCode a{}, b{};
    for (int j = 0; j < 10; ++j) {
        uint8_t* blockA = a.data() + j * 128;
        uint8_t* blockB = b.data() + j * 128;
        if (j < 8) {
            for (int c = 0; c < 128; ++c) blockA[c] = pattern();
            for (int c = 0; c < 128; ++c) blockB[c] = blockA[(c + 5) % 128];
        } else {
            for (int c = 0; c < 128; ++c) blockB[c] = c >= 34 && c <= 111 ? 0 : pattern();
            for (int c = 0; c < 128; ++c) blockA[(c + 4) % 128] = blockB[c];
            blockA[116] = 0;
        }
    }
    std::memset(a.data() + 1280, 0xFF, 128);
    a[1280 + 4] = 0;
    a[1280 + 116] = 0;
    std::memset(b.data() + 1280, 0xFF, 128);

    // The premise: block 8's overlap is 664 at +4 and 640 at +5.
    uint8_t transB[kBlockSize], m[kBlockSize];
    mark_transition_bits(b.data() + 8 * 128, transB);
    for (const auto& [shift, overlap] : {std::pair{4, 664}, std::pair{5, 640}}) {
        uint8_t rotated[kBlockSize], mask[kBlockSize], transA[kBlockSize];
        for (int c = 0; c < 128; ++c) {
            rotated[c] = a[8 * 128 + (c + shift) % 128];
            mask[c] = a[1280 + (c + shift) % 128];
        }
        mark_transition_bits(rotated, transA);
        EXPECT_EQ(transition_mask_overlap(mask, b.data() + 1280, transA, transB, m), overlap)
            << "shift " << shift;
    }
    ASSERT_EQ(testing::NaiveCompareCodes(a, b), 9976);
    ASSERT_NO_FATAL_FAILURE(ExpectEveryFormGives(9976, a, b, 0));
}

// Plain buffers (the encoder's reference check) score as the masked templates they would become,
// with transition bits computed on the fly or handed in.
TEST(CompareCodes, PlainSourcesScoreLikeTemplates) {
    std::mt19937 rng(12);
    for (int i = 0; i < 40; ++i) {
        const PlainCode a = RandomCode(rng, 0.9);
        const PlainCode b = RotatedCode(a, i % 7 - 3, rng, 0.1 + 0.01 * i);
        uint8_t transA[10 * kBlockSize], transB[10 * kBlockSize];
        for (int j = 0; j < 10; ++j) {
            mark_transition_bits(a.data() + j * kBlockSize, transA + j * kBlockSize);
            mark_transition_bits(b.data() + j * kBlockSize, transB + j * kBlockSize);
        }
        const int32_t expected =
            compare_codes(MakeTemplate(TestKeys(), a), MakeTemplate(TestKeys(), b));
        for (CompareKernel kernel : {CompareKernel::kBest, CompareKernel::kPortable}) {
            EXPECT_EQ(compare_codes(CodeSource{a.data(), nullptr, nullptr},
                                    CodeSource{b.data(), nullptr, nullptr}, kernel),
                      expected);
            EXPECT_EQ(compare_codes(CodeSource{a.data(), nullptr, transA},
                                    CodeSource{b.data(), nullptr, transB}, kernel),
                      expected);
        }
    }
}

// Coarse best of exactly 6000 goes on to the fine pass; 5999 stops with raw 5499. Both templates
// share a mask with `cleared` weight-1 bits cleared; b differs from a in `flips` weight-1 and
// `flips4` weight-4 mask bits, so shift 0 has I = 2304 - cleared and J = flips + 4 * flips4, and
// every other shift meets unrelated random bits (near 5000).
TEST(CompareCodes, CoarseThresholdIsSixThousand) {
    auto formula = [](int32_t I, int32_t J) {
        return 5000 + ((I - J) * 10000 / I - 5000) * static_cast<int32_t>(round_sqrt(I)) / 43;
    };
    for (int32_t target : {5999, 6000}) {
        SCOPED_TRACE(target);
        int32_t cleared = -1, J = -1;
        for (int32_t c = 0; c < 256 && cleared < 0; ++c) {
            for (int32_t j = 0; j <= 1024 + 256; ++j) {
                if (formula(2304 - c, j) == target) {
                    cleared = c;
                    J = j;
                    break;
                }
            }
        }
        ASSERT_GE(cleared, 0);
        std::mt19937 rng(static_cast<unsigned>(target));
        PlainCode a = RandomCode(rng);
        for (int bit = 0; bit < cleared; ++bit)
            a[1280 + bit / 8] &= ~(1 << (bit % 8));  // words 0-3
        PlainCode b = a;
        const int32_t flips4 = std::min(J / 4, 256);
        const int32_t flips = J - 4 * flips4;
        ASSERT_LE(flips, 256);
        for (int bit = 0; bit < flips4; ++bit) b[80 + bit / 8] ^= 1 << (bit % 8);  // words 10-13
        for (int bit = 0; bit < flips; ++bit) b[32 + bit / 8] ^= 1 << (bit % 8);   // words 4-7

        // The coarse pass's best is shift 0's score.
        uint8_t copiesA[kRotatedCopiesSize], copiesM[kRotatedCopiesSize], m[kBlockSize];
        rotated_copies(a.data(), copiesA);
        rotated_copies(a.data() + 1280, copiesM);
        int32_t best = 0, carried = 0;
        for (int s = -5; s <= 5; ++s) {
            const int32_t I = mask_overlap(rotated_window(copiesM, s), b.data() + 1280, m);
            carried = shift_score(
                I, masked_hamming_distance(rotated_window(copiesA, s), b.data(), m), carried);
            if (s == 0) {
                ASSERT_EQ(carried, target);
            }
            best = std::max(best, carried);
        }
        ASSERT_EQ(best, target);

        const int32_t raw = compare_codes(MakeTemplate(TestKeys(), a), MakeTemplate(TestKeys(), b));
        EXPECT_EQ(raw, testing::NaiveCompareCodes(a, b));
        if (target == 5999) {
            EXPECT_EQ(raw, 5499);
            EXPECT_EQ(map_score(raw), 0);
        } else {
            EXPECT_NE(raw, 5500) << "stopped after the coarse pass";
        }
    }
}

TEST(CompareTemplates, SelfRandomEmptyAndSparseMasks) {
    std::mt19937 rng(77);
    const PlainCode a = RandomCode(rng);
    const DeserializedFeatures ta = MakeTemplate(TestKeys(), a);
    EXPECT_EQ(compare_templates(ta, ta), 4500);
    for (int i = 0; i < 50; ++i) {
        const DeserializedFeatures tb = MakeTemplate(TestKeys(), RandomCode(rng));
        ASSERT_EQ(compare_templates(ta, tb), 0);
    }

    DeserializedFeatures empty{};
    EXPECT_EQ(compare_templates(ta, empty), 0);
    EXPECT_EQ(compare_templates(empty, ta), 0);

    // Masks that overlap in fewer than 650 weighted bits at every shift: coarse raw 0.
    PlainCode sparse = a;
    std::memset(sparse.data() + 1280, 0, 128);
    for (int c = 0; c < 64; c += 2) sparse[1280 + c] = 0x0F;  // 4 bits in every other column
    const DeserializedFeatures ts = MakeTemplate(TestKeys(), sparse);
    EXPECT_EQ(compare_codes(ts, ts), 0);
    EXPECT_EQ(compare_templates(ts, ts), 0);
}

TEST(CompareTemplates, ShiftsInsideTheSearchStillMatch) {
    std::mt19937 rng(31);
    const PlainCode a = RandomCode(rng);
    const DeserializedFeatures ta = MakeTemplate(TestKeys(), a);
    for (int s : {-5, -3, 3, 5}) {
        std::mt19937 noise(s + 100);
        const DeserializedFeatures tb = MakeTemplate(TestKeys(), RotatedCode(a, s, noise, 0.05));
        EXPECT_GT(compare_templates(ta, tb), 3000) << s;
    }
    for (int s : {-9, 9, 40}) {
        std::mt19937 noise(s + 100);
        const DeserializedFeatures tb = MakeTemplate(TestKeys(), RotatedCode(a, s, noise, 0.05));
        EXPECT_EQ(compare_templates(ta, tb), 0) << s;
    }
}

TEST(CompareTemplates, IsNotSymmetric) {
    // Rotation applies to the first template and the weights follow the second one's columns, so
    // a pair whose masks cover differently weighted columns scores differently each way round.
    std::mt19937 rng(5);
    int asymmetric = 0;
    for (int i = 0; i < 200 && asymmetric == 0; ++i) {
        const PlainCode a = RandomCode(rng, 0.5);
        const PlainCode b = RotatedCode(a, 4, rng, 0.2);
        const DeserializedFeatures ta = MakeTemplate(TestKeys(), a);
        const DeserializedFeatures tb = MakeTemplate(TestKeys(), b);
        asymmetric += compare_codes(ta, tb) != compare_codes(tb, ta);
    }
    EXPECT_GT(asymmetric, 0);
}

}  // namespace
}  // namespace voq3
