#include "Normalisation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "EyeGen.h"
#include "IrisEncoder.h"
#include "PoseSegmentation.h"
#include "StageTesting.h"
#include "arena.h"
#include "compare.h"

namespace voq3 {
namespace {

class ArenaFixture : public testing::StageArenaTest<kCoarseWorkingSet> {};

using testing::DefaultPose;
using testing::PoseSegmentation;

struct Image {
    int32_t width, height;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t*> rows;

    Image(int32_t w, int32_t h, uint8_t value) : width(w), height(h), pixels(w * h, value) {
        for (int32_t y = 0; y < h; ++y) rows.push_back(pixels.data() + y * w);
    }
    uint8_t& at(int32_t x, int32_t y) { return rows[y][x]; }
    row_image view() { return rows.data(); }
};

segmentation_record Circles(int32_t cx, int32_t cy, int32_t pr, int32_t ir) {
    segmentation_record s{};
    s.circle = {cx, cy, pr, cx, cy, ir};
    return s;
}

// A lid along a straight line row = y0 + slope (x - x0), as the lid stage records it.
eyelid_curve Line(double y0, double slope, double x0) {
    return {1, static_cast<int32_t>(std::lround((y0 - slope * x0) * 32)),
            static_cast<int32_t>(std::lround(slope * 8192)), 0};
}

TEST_F(ArenaFixture, MaskRefusesSmallPupilsAndIrisesNoLargerThanThePupil) {
    struct Case {
        int32_t pr, ir, width, height, expected;
    };
    const Case cases[] = {{9, 60, 200, 200, -1}, {10, 60, 200, 200, 0}, {30, 30, 200, 200, -1},
                          {30, 31, 200, 200, 0}, {10, 60, -1, 200, -1}, {10, 60, 200, -1, -1},
                          {10, 60, 0, 0, 0}};
    for (const Case& c : cases) {
        Image image(200, 200, 100);
        const segmentation_record s = Circles(100, 100, c.pr, c.ir);
        EXPECT_EQ(mask_iris_region(&s, c.height, c.width, image.view()), c.expected)
            << c.pr << "/" << c.ir << " " << c.width << "x" << c.height;
    }
}

TEST_F(ArenaFixture, MaskMarksSaturationOutsideIrisAndPupilInsideItsBoxOnly) {
    Image image(100, 80, 100);
    image.at(70, 40) = 241;  // saturated, inside the iris ring
    image.at(30, 40) = 240;  // bright but not saturated
    image.at(5, 5) = 250;    // outside the box (columns 18..82, rows 8..72)
    const segmentation_record s = Circles(50, 40, 10, 30);
    ASSERT_EQ(mask_iris_region(&s, 80, 100, image.view()), 0);

    EXPECT_EQ(image.at(70, 40), 255);
    EXPECT_EQ(image.at(30, 40), 240);
    EXPECT_EQ(image.at(75, 40), 100);  // iris ring
    EXPECT_EQ(image.at(50, 40), 255);  // pupil centre
    EXPECT_EQ(image.at(59, 40), 255);  // 9 from the centre: inside the pupil
    EXPECT_EQ(image.at(60, 40), 100);  // 10: on the pupil circle, kept
    EXPECT_EQ(image.at(80, 40), 100);  // 30: on the iris circle, kept
    EXPECT_EQ(image.at(79, 50), 255);  // 29^2 + 10^2 > 30^2
    EXPECT_EQ(image.at(82, 40), 255);  // last box column, outside the iris
    EXPECT_EQ(image.at(83, 40), 100);  // first column beyond the box
    EXPECT_EQ(image.at(50, 7), 100);   // row above the box
    EXPECT_EQ(image.at(5, 5), 250);
}

TEST_F(ArenaFixture, MaskCutsAtTheLidsOnlyWhereTheLidRowLiesInTheBox) {
    // Iris (100, 100) radius 60: box columns and rows 38..162.
    Image image(200, 200, 100);
    segmentation_record s = Circles(100, 100, 15, 60);
    s.eyelids.upper = Line(45, 1.0, 100);  // row 45 at column 100, row 35 (above the box) at 90
    s.eyelids.lower = Line(150, 0, 0);
    ASSERT_EQ(mask_iris_region(&s, 200, 200, image.view()), 0);

    EXPECT_EQ(image.at(100, 45), 255);
    EXPECT_EQ(image.at(100, 46), 100);
    EXPECT_EQ(image.at(90, 41), 100);  // lid row 35 < 38: the column keeps its iris
    EXPECT_EQ(image.at(100, 149), 100);
    EXPECT_EQ(image.at(100, 150), 255);
    EXPECT_EQ(image.at(80, 155), 255);

    // A lower lid below the box masks nothing.
    Image open(200, 200, 100);
    s.eyelids.upper = {};
    s.eyelids.lower = Line(170, 0, 0);
    ASSERT_EQ(mask_iris_region(&s, 200, 200, open.view()), 0);
    EXPECT_EQ(open.at(100, 158), 100);
}

TEST_F(ArenaFixture, FlattenRemovesALinearGradient) {
    Image image(200, 200, 0);
    for (int32_t y = 0; y < 200; ++y) {
        for (int32_t x = 0; x < 200; ++x) image.at(x, y) = static_cast<uint8_t>(40 + x / 4 + y / 8);
    }
    image.at(50, 50) = 255;  // invalid pixels stay as they are
    ASSERT_EQ(flatten_illumination(image.view(), 200, 200, 100, 100, 70), 0);

    for (int32_t y = 30; y <= 170; ++y) {
        for (int32_t x = 30; x <= 170; ++x) {
            if (x == 50 && y == 50) continue;
            ASSERT_NEAR(image.at(x, y), 40 + 100 / 4 + 100 / 8, 2) << x << "," << y;
        }
    }
    EXPECT_EQ(image.at(29, 100), 40 + 29 / 4 + 100 / 8);  // outside the box
    EXPECT_EQ(image.at(50, 50), 255);
}

TEST_F(ArenaFixture, FlattenTurnsPixelsPushedOutOfRangeInvalid) {
    Image image(200, 200, 0);
    for (int32_t y = 0; y < 200; ++y) {
        for (int32_t x = 0; x < 200; ++x) image.at(x, y) = static_cast<uint8_t>(60 + x / 2);
    }
    image.at(160, 100) = 0;    // right: the correction subtracts about 30
    image.at(40, 100) = 240;   // left: it adds about 30
    image.at(100, 100) = 254;  // centre: no correction
    ASSERT_EQ(flatten_illumination(image.view(), 200, 200, 100, 100, 70), 0);
    EXPECT_EQ(image.at(160, 100), 255);
    EXPECT_EQ(image.at(40, 100), 255);
    EXPECT_EQ(image.at(100, 100), 254);
    EXPECT_NEAR(image.at(150, 100), 110, 1);
}

// A fit on the rounding edge, worked by hand. Grey 100 with an invalid block left of centre and
// two pixels off grey; box and fit rows and columns 20..140 and 22..138 about (80, 80):
// n = 13613, Sx = 4370, Sv = 1361303, Sxx = 15363292, Sxv = 436650. Sv Sx = 437000 n + 13110, a
// remainder past half of n, so its rounded quotient is 437001; Sx^2 = 1402 n + 11474, rounded
// 1403, and Dx = (15363292 - 1403) >> 16 = 234. A = (436650 - 437001 + 117) / 234 = -1 exactly
// (the quotient without its rounding, 437000, would give 0). B = (300270 - 300201 + 118) / 236 = 0.
// So every valid box pixel right of the centre gains 1 ((dx x -1) >> 16 = -1), and nothing else
// changes. The same image transposed puts B on the edge instead: the pixels below the centre
// gain 1.
TEST_F(ArenaFixture, FlattenRoundsItsQuotientsToTheNearest) {
    for (bool transposed : {false, true}) {
        SCOPED_TRACE(transposed ? "transposed" : "as drawn");
        Image image(160, 160, 100);
        auto at = [&](int32_t x, int32_t y) -> uint8_t& {
            return transposed ? image.at(y, x) : image.at(x, y);
        };
        for (int32_t y = 0; y < 60; ++y)
            for (int32_t x = 0; x < 24; ++x) at(x, y) = 255;
        at(130, 70) = 98;
        at(30, 90) = 105;
        std::vector<uint8_t> expected = image.pixels;
        for (int32_t y = 20; y <= 140; ++y)
            for (int32_t x = 81; x <= 140; ++x) ++expected[transposed ? x * 160 + y : y * 160 + x];
        ASSERT_EQ(flatten_illumination(image.view(), 160, 160, 80, 80, 60), 0);
        EXPECT_EQ(image.pixels, expected);
    }
}

TEST_F(ArenaFixture, FlattenRefusesTooFewPixelsAndNarrowBoxes) {
    Image sparse(200, 200, 255);
    for (int32_t i = 0; i < 999; ++i) sparse.pixels[(60 + i / 40) * 200 + 60 + i % 40] = 100;
    EXPECT_EQ(flatten_illumination(sparse.view(), 200, 200, 100, 100, 70), -1);
    EXPECT_EQ(sparse.pixels[60 * 200 + 60], 100);

    Image flatRows(200, 200, 100);  // a box of three rows
    EXPECT_EQ(flatten_illumination(flatRows.view(), 200, 200, 100, 100, 1), -1);
    // The box clipped to rows 0..3 of the image: 0 + 2 > 3 - 2.
    EXPECT_EQ(flatten_illumination(flatRows.view(), 200, 4, 100, 100, 200), -1);
}

TEST(Unwrap, TablesTruncateTowardZero) {
    EXPECT_EQ(unwrap_sin_table[0], 0);
    EXPECT_EQ(unwrap_sin_table[1], 1608);
    EXPECT_EQ(unwrap_sin_table[2], 3215);
    EXPECT_EQ(unwrap_sin_table[3], 4821);
    EXPECT_EQ(unwrap_cos_table[0], 65536);
    EXPECT_EQ(unwrap_cos_table[64], 0);
    EXPECT_EQ(unwrap_cos_table[128], -65536);
    EXPECT_EQ(unwrap_sin_table[192], -65536);
    EXPECT_EQ(unwrap_cos_table[32], 46340);
    EXPECT_EQ(unwrap_cos_table[96], -46340);
    EXPECT_EQ(unwrap_sin_table[160], -46340);
    for (int32_t a = 0; a < 256; ++a) {
        const double angle = 2 * M_PI * a / 256;
        EXPECT_EQ(unwrap_cos_table[a], static_cast<int32_t>(65536 * std::cos(angle))) << a;
        EXPECT_EQ(unwrap_sin_table[a], static_cast<int32_t>(65536 * std::sin(angle))) << a;
        EXPECT_EQ(unwrap_cos(a + 256), unwrap_cos_table[a]) << a;
        EXPECT_EQ(unwrap_sin(a - 256), unwrap_sin_table[a]) << a;
    }
}

TEST_F(ArenaFixture, UnwrapRunsCounterClockwiseFromPlusX) {
    Image image(200, 200, 0);
    for (int32_t y = 0; y < 200; ++y) std::memset(image.rows[y], y, 200);
    Image out(256, 50, 0);
    ASSERT_EQ(unwrap_iris(image.view(), 200, 200, 100, 100, 20, 70, out.view(), 256, 50), 0);
    for (int32_t m = 1; m <= 50; ++m) {
        EXPECT_EQ(out.at(0, m - 1), 100) << m;        // +x: same row
        EXPECT_EQ(out.at(64, m - 1), 80 - m) << m;    // up
        EXPECT_EQ(out.at(192, m - 1), 120 + m) << m;  // down
    }
    // Columns through a horizontal ramp: 128 points to -x.
    for (int32_t y = 0; y < 200; ++y) {
        for (int32_t x = 0; x < 200; ++x) image.at(x, y) = static_cast<uint8_t>(x);
    }
    ASSERT_EQ(unwrap_iris(image.view(), 200, 200, 100, 100, 20, 70, out.view(), 256, 50), 0);
    for (int32_t m = 1; m <= 50; ++m) EXPECT_EQ(out.at(128, m - 1), 80 - m) << m;
}

TEST_F(ArenaFixture, UnwrapMarksSamplesOnOrBeyondTheImageBorder) {
    // Steps of 60/50 = 1.2 pixels; the iris circle leaves the image to the right and the top.
    Image image(140, 100, 100);
    for (int32_t y = 0; y < 100; ++y) image.at(139, y) = 200;
    Image out(256, 50, 0);
    ASSERT_EQ(unwrap_iris(image.view(), 140, 100, 90, 50, 20, 80, out.view(), 256, 50), 0);

    // +x: column 110 + 1.2 m. m = 24 lands on column 138 (width - 2) and blends in the last
    // column; m = 25 lands on the last column.
    EXPECT_EQ(out.at(0, 22), 100);  // column 137.6: both columns are 100
    EXPECT_GT(out.at(0, 23), 100);
    EXPECT_LT(out.at(0, 23), 200);
    for (int32_t m = 25; m <= 50; ++m) EXPECT_EQ(out.at(0, m - 1), 255) << m;
    // Up: row 30 - 1.2 m. m = 24 reaches row 1, m = 25 row 0.
    EXPECT_EQ(out.at(64, 23), 100);
    for (int32_t m = 25; m <= 50; ++m) EXPECT_EQ(out.at(64, m - 1), 255) << m;
    // Left stays inside.
    for (int32_t m = 1; m <= 50; ++m) EXPECT_EQ(out.at(128, m - 1), 100) << m;

    // Any invalid neighbour makes the sample invalid: at angle 0, m = 1 lies at column 111.2.
    image.at(111, 50) = 255;
    ASSERT_EQ(unwrap_iris(image.view(), 140, 100, 90, 50, 20, 80, out.view(), 256, 50), 0);
    EXPECT_EQ(out.at(0, 0), 255);
    EXPECT_EQ(out.at(0, 1), 100);  // column 112.4 reads 112 and 113
}

struct Capture {
    int32_t result;
    std::vector<uint8_t> code;
};

Capture Encode(stage_context* context, uint64_t identity, const eyegen::Pose& pose) {
    const std::vector<uint8_t> image = eyegen::EyeGenerator(identity).RenderImage(pose);
    const segmentation_record s = PoseSegmentation(pose);
    Capture capture{0, std::vector<uint8_t>(kCodeBufferSize, 0)};
    capture.result = normalise_and_encode(context, image.data(), eyegen::kImageWidth,
                                          eyegen::kImageHeight, &s, capture.code.data());
    return capture;
}

int32_t RawScore(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return compare_codes(CodeSource{a.data(), nullptr, nullptr},
                         CodeSource{b.data(), nullptr, nullptr});
}

eyegen::Pose PoseA() {
    eyegen::Pose p = DefaultPose();
    p.centreX = 300;
    p.centreY = 230;
    p.irisRadius = 105;
    p.pupilRadius = 36;
    p.detailSeed = 11;
    return p;
}

eyegen::Pose PoseB() {
    eyegen::Pose p = PoseA();
    p.centreX = 352;
    p.centreY = 258;
    p.irisRadius = 99;
    p.pupilRadius = 44;
    p.rotation = 0.09;
    p.noise = 3.2;
    p.brightness = 0.93;
    p.blur = 0.6;
    p.upperLid = 82;
    p.reflections[0] = {12, -6, 5};
    p.detailSeed = 22;
    return p;
}

TEST_F(ArenaFixture, SameEyeInAnotherPoseScoresFarAboveOtherEyes) {
    const uint64_t identities[] = {101, 202, 303};
    std::vector<Capture> first, second;
    for (uint64_t id : identities) {
        first.push_back(Encode(&context, id, PoseA()));
        second.push_back(Encode(&context, id, PoseB()));
        ASSERT_EQ(first.back().result, 1408);
        ASSERT_EQ(second.back().result, 1408);
    }
    int32_t worstGenuine = 1 << 30, bestImpostor = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        for (size_t j = 0; j < second.size(); ++j) {
            const int32_t raw = RawScore(first[i].code, second[j].code);
            std::printf("identity %llu vs %llu: raw %d, score %d\n",
                        static_cast<unsigned long long>(identities[i]),
                        static_cast<unsigned long long>(identities[j]), raw, map_score(raw));
            if (i == j) worstGenuine = std::min(worstGenuine, raw);
            if (i != j) bestImpostor = std::max(bestImpostor, raw);
        }
    }
    // Raw 7000 maps to a score of 2271 of 4500; 6000 to 534.
    EXPECT_GT(worstGenuine, 7000);
    EXPECT_LT(bestImpostor, 6000);
}

TEST_F(ArenaFixture, StageRefusesNegativeRadiiAndSmallPupils) {
    std::vector<uint8_t> image(640 * 480, 100);
    std::vector<uint8_t> code(kCodeBufferSize, 0);
    segmentation_record s = Circles(320, 240, -1, 100);
    EXPECT_EQ(normalise_and_encode(&context, image.data(), 640, 480, &s, code.data()), -99);
    s = Circles(320, 240, 40, -1);
    EXPECT_EQ(normalise_and_encode(&context, image.data(), 640, 480, &s, code.data()), -99);
    s = Circles(320, 240, 9, 100);
    EXPECT_EQ(normalise_and_encode(&context, image.data(), 640, 480, &s, code.data()), -1);
    EXPECT_EQ(code, std::vector<uint8_t>(kCodeBufferSize, 0));
}

TEST_F(ArenaFixture, StageReportsAnExhaustedArena) {
    const eyegen::Pose pose = PoseA();
    const std::vector<uint8_t> image = eyegen::EyeGenerator(101).RenderImage(pose);
    const segmentation_record s = PoseSegmentation(pose);
    std::vector<uint8_t> code(kCodeBufferSize, 0);
    // Too small for the copy; then room for the copy but not for everything the encoder takes.
    for (size_t bytes : {size_t{64} << 10, size_t{640 * 480 + 16384}}) {
        UseArena(bytes);
        EXPECT_EQ(normalise_and_encode(&context, image.data(), 640, 480, &s, code.data()), -100)
            << bytes;
    }
    // Everything comes back to the arena: the same stage runs again in it.
    UseArena(size_t{1} << 20);
    const Capture once = Encode(&context, 101, pose);
    const Capture twice = Encode(&context, 101, pose);
    EXPECT_EQ(once.result, 1408);
    EXPECT_EQ(once.code, twice.code);
}

TEST(ReferenceCheck, ReplacesOnlyCodesAboveTheThreshold) {
    std::vector<uint8_t> code(reference_code, reference_code + kCodeBufferSize);
    EXPECT_GT(reference_score(code.data()), kReferenceReplaceScore);
    EXPECT_TRUE(apply_reference_check(code.data()));
    EXPECT_EQ(0, std::memcmp(code.data(), substitute_code, kCodeBufferSize));
    // The substitute itself is kept.
    EXPECT_LE(reference_score(code.data()), kReferenceReplaceScore);
    EXPECT_FALSE(apply_reference_check(code.data()));
    EXPECT_EQ(0, std::memcmp(code.data(), substitute_code, kCodeBufferSize));

    // An empty mask never overlaps: score 0, kept.
    std::vector<uint8_t> empty(kCodeBufferSize, 0);
    EXPECT_EQ(reference_score(empty.data()), 0);
    EXPECT_FALSE(apply_reference_check(empty.data()));
}

TEST(ReferenceCheck, ScoreAtTheThresholdIsKeptAndOneAboveIsReplaced) {
    // Flip bits of the reference's code blocks one at a time (its transition blocks kept in
    // step) until the score comes down through 6300; retry in other orders until one lands on
    // exactly 6300.
    bool sawAt = false;
    bool sawJustAbove = false;
    for (uint32_t seed = 1; seed <= 50 && !(sawAt && sawJustAbove); ++seed) {
        std::vector<uint8_t> code(reference_code, reference_code + kCodeBufferSize);
        std::mt19937 rng(seed);
        int32_t score = reference_score(code.data());
        while (score > kReferenceReplaceScore - 30) {
            const size_t bit = rng() % (kCodeBlocks * kBlockSize * 8);
            code[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            const size_t block = bit / 8 / kBlockSize;
            mark_transition_bits(code.data() + block * kBlockSize,
                                 code.data() + kTransitionBlocksOffset + block * kBlockSize);
            score = reference_score(code.data());
            if (score < kReferenceReplaceScore - 30 || score > kReferenceReplaceScore + 30)
                continue;
            std::vector<uint8_t> checked = code;
            const bool replaced = apply_reference_check(checked.data());
            ASSERT_EQ(replaced, score > kReferenceReplaceScore) << score;
            ASSERT_EQ(checked == code, !replaced);
            sawAt |= score == kReferenceReplaceScore;
            sawJustAbove |= score > kReferenceReplaceScore && score <= kReferenceReplaceScore + 3;
        }
    }
    EXPECT_TRUE(sawAt) << "no code scored exactly 6300";
    EXPECT_TRUE(sawJustAbove);
}

TEST(ReferenceCheck, CoarseRejectionNeverReachesTheThreshold) {
    // The reference with a random block 0: the coarse pass finds no match and the score stays
    // below 5500, whatever the other blocks hold.
    std::vector<uint8_t> code(reference_code, reference_code + kCodeBufferSize);
    std::mt19937 rng(3);
    for (size_t i = 0; i < kBlockSize; ++i) code[i] = static_cast<uint8_t>(rng());
    const int32_t score = reference_score(code.data());
    EXPECT_LT(score, 5500);
    EXPECT_FALSE(apply_reference_check(code.data()));
}

}  // namespace
}  // namespace voq3
