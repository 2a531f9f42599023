#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "EyeGen.h"
#include "LocalisationPrimitives.h"
#include "PupilBoundary.h"
#include "Reflections.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

struct Work : testing::StageArena {
    explicit Work(size_t bytes = 4 << 20) : StageArena(bytes) {}
};

struct Circle {
    int32_t x, y, r;
};

TEST(CircleTables, StepIsOneHundredTwentySeventhOfATurn) {
    struct Entry {
        int32_t i, cos, sin;
    } entries[] = {{0, 1048576, 0},       {1, 1047292, 51855},   {31, 38898, 1047854},
                   {32, -12968, 1048495}, {63, -1048255, 25935}, {64, -1048255, -25935},
                   {127, 1048576, 0}};
    for (const Entry& e : entries) {
        EXPECT_EQ(circle_cos_table[e.i], e.cos) << e.i;
        EXPECT_EQ(circle_sin_table[e.i], e.sin) << e.i;
    }
    for (int32_t i = 0; i < 128; ++i) {
        const double a = 2 * M_PI * i / 127;
        EXPECT_EQ(circle_cos_table[i], static_cast<int32_t>(std::trunc(std::cos(a) * 1048576)));
        EXPECT_EQ(circle_sin_table[i], static_cast<int32_t>(std::trunc(std::sin(a) * 1048576)));
    }
}

int32_t Fit(Work& work, const std::vector<int32_t>& map, int32_t w, int32_t h, Circle& c,
            int32_t range, int32_t below, int32_t above, int32_t threshold = 1,
            int32_t points = 128, int32_t step = 1) {
    return fit_circle_rings(&work.context, map.data(), h, w, &c.x, &c.y, &c.r, range, range, below,
                            above, step, threshold, points);
}

TEST(FitCircleRings, FindsARingFromAnOffsetStart) {
    Work work;
    const int32_t w = 60, h = 60;
    std::vector<int32_t> map(w * h, 0);
    for (int32_t i = 0; i < 128; ++i) {       // a ring of radius 12 about (31, 28)
        const double a = 2 * M_PI * i / 127;  // the ring tables' rule, not the tables
        const int32_t x = 31 + ((12 * int32_t(std::trunc(std::cos(a) * 1048576))) >> 20);
        const int32_t y = 28 - ((12 * int32_t(std::trunc(std::sin(a) * 1048576))) >> 20);
        map[y * w + x] = 50;
    }
    Circle c{29, 30, 11};
    EXPECT_GT(Fit(work, map, w, h, c, 3, 4, 4), 0);
    EXPECT_EQ(c.x, 31);
    EXPECT_EQ(c.y, 28);
    // The middle ring lands on the drawn one; rings 11 and 13 both overlap it as well, which
    // makes radius 12 the best of the three-ring sums.
    EXPECT_EQ(c.r, 12);
}

TEST(FitCircleRings, EndPointsCountTwiceAndTiesKeepTheFirst) {
    Work work;
    const int32_t w = 30, h = 30;
    std::vector<int32_t> map(w * h, 0);
    map[10 * w + 13] = 5;  // (13, 10): entries 0 and 127 of the radius-3 ring about (10, 10)
    // Only K = 2 is tried (rings 1, 2, 3); ring 3 meets the point twice: (5 + 5) x 2.
    Circle c{10, 10, 3};
    EXPECT_EQ(Fit(work, map, w, h, c, 0, 2, 1), 20);
    EXPECT_EQ(c.r, 2);

    // Values at the threshold do not count: nothing scores and the circle stays.
    Circle d{10, 10, 3};
    EXPECT_EQ(Fit(work, map, w, h, d, 0, 2, 1, 5), 0);
    EXPECT_EQ(d.r, 3);

    // below = above = 1: no radius to try (3 < K < 2 is empty).
    Circle e{10, 10, 3};
    EXPECT_EQ(Fit(work, map, w, h, e, 0, 1, 1), 0);
    EXPECT_EQ(e.x, 10);
    EXPECT_EQ(e.r, 3);

    // A flat map scores every candidate alike: the first in search order (x, then y, then K)
    // is kept.
    std::vector<int32_t> flat(w * h, 2);
    Circle f{15, 15, 10};
    EXPECT_EQ(Fit(work, flat, w, h, f, 2, 4, 4), 2 * 384 * 384);
    EXPECT_EQ(f.x, 13);
    EXPECT_EQ(f.y, 13);
    EXPECT_EQ(f.r, 7);
}

TEST(FitCircleRings, RingsOfRadiusZeroSitOnTheCentre) {
    Work work;
    const int32_t w = 20, h = 20;
    std::vector<int32_t> map(w * h, 0);
    map[10 * w + 10] = 7;
    Circle c{10, 10, 1};
    // K = 1 uses ring 0, whose 128 points are all the centre.
    const int32_t score = Fit(work, map, w, h, c, 0, 2, 3);
    EXPECT_GE(score, 7 * 128 * 128);
    EXPECT_EQ(c.r, 1);
}

TEST(FitCircleRings, PointsOutsideTheMapAreNotCounted) {
    Work work;
    const int32_t w = 16, h = 16;
    std::vector<int32_t> map(w * h, 2);
    // A circle at the corner: only the quarter of each ring inside the map counts, so the score
    // is far below that of the same circle in the middle of a larger map.
    Circle corner{0, 0, 6};
    const int32_t atCorner = Fit(work, map, w, h, corner, 0, 2, 2);
    std::vector<int32_t> big(40 * 40, 2);
    Circle middle{20, 20, 6};
    const int32_t inMiddle = Fit(work, big, 40, 40, middle, 0, 2, 2);
    EXPECT_GT(atCorner, 0);
    EXPECT_LT(atCorner, inMiddle / 8);
}

TEST(FitCircleRings, RefusesBadArguments) {
    Work work;
    std::vector<int32_t> map(100, 5);
    Circle c{5, 5, 3};
    EXPECT_EQ(Fit(work, map, 10, 10, c, 1, 1, 1, 1, 127), -99);
    EXPECT_EQ(Fit(work, map, 10, 10, c, 1, 1, 1, 1, 128, 0), -99);
    EXPECT_EQ(Fit(work, map, 0, 10, c, 1, 1, 1), -99);
    Circle negative{-1, 5, 3};
    EXPECT_EQ(Fit(work, map, 10, 10, negative, 1, 1, 1), -99);
    EXPECT_EQ(
        fit_circle_rings(&work.context, nullptr, 10, 10, &c.x, &c.y, &c.r, 1, 1, 1, 1, 1, 1, 128),
        -99);
    Work tiny(1100);
    EXPECT_EQ(Fit(tiny, map, 10, 10, c, 1, 20, 20), -100);
    EXPECT_EQ(c.x, 5);
    EXPECT_EQ(c.r, 3);
}

// Dark disc of grey `inside` on `outside`, smoothed as the localisation smooths its crop.
std::vector<uint8_t> SmoothedDisc(Work& work, int32_t w, int32_t h, double cx, double cy, double r,
                                  uint8_t inside, uint8_t outside) {
    std::vector<uint8_t> crop = testing::Disc(w, h, cx, cy, r, inside, outside);
    EXPECT_EQ(convolve_image(&work.context, crop.data(), w, h, smooth3_kernel, 3), 0);
    return crop;
}

TEST(RefinePupilBoundary, SharpensAnOffsetCircleOnADisc) {
    Work work;
    const auto crop = SmoothedDisc(work, 80, 80, 40, 41, 20, 30, 140);
    Circle c{42, 39, 18};
    ASSERT_EQ(
        refine_pupil_boundary(&work.context, crop.data(), 80, 80, &c.x, &c.y, &c.r, 9, 40, 24), 0);
    EXPECT_NEAR(c.x, 40, 1);
    EXPECT_NEAR(c.y, 41, 1);
    EXPECT_NEAR(c.r, 20, 1);
}

TEST(RefinePupilBoundary, SyntheticEyeCropAsTheLocalisationPreparesIt) {
    // Fine mode: a coarse circle a subsampling step off, the crop of half-size 49 around it,
    // smoothed and inpainted (the pose has a reflection inside the pupil).
    eyegen::Pose pose;
    pose.centreX = 300;
    pose.centreY = 250;
    pose.pupilRadius = 38;
    const std::vector<uint8_t> image = eyegen::EyeGenerator(7).RenderImage(pose);
    Work work;
    Circle c{301, 249, 37};
    const int32_t half = std::max(c.r + 7, 4 * c.r / 3);
    const int32_t x0 = c.x - half, y0 = c.y - half;
    const int32_t cw = c.x + half - x0, ch = c.y + half - y0;
    std::vector<uint8_t> crop(size_t(cw) * ch);
    for (int32_t y = 0; y < ch; ++y)
        for (int32_t x = 0; x < cw; ++x)
            crop[size_t(y) * cw + x] = image[size_t(y + y0) * eyegen::kImageWidth + x + x0];
    ASSERT_EQ(convolve_image(&work.context, crop.data(), cw, ch, smooth3_kernel, 3), 0);
    inpaint_params params{30, 4, nullptr};
    ASSERT_EQ(inpaint_reflections(&work.context, crop.data(), cw, ch, &params), 0);
    arena_free(work.context.arena, params.mask);
    c.x -= x0;
    c.y -= y0;
    ASSERT_EQ(
        refine_pupil_boundary(&work.context, crop.data(), cw, ch, &c.x, &c.y, &c.r, 9, half, 24),
        0);
    EXPECT_NEAR(c.x + x0, 300, 1);
    EXPECT_NEAR(c.y + y0, 250, 1);
    EXPECT_NEAR(c.r, 38, 2);
}

TEST(RefinePupilBoundary, NoEdgesGiveRadiusZero) {
    Work work;
    std::vector<uint8_t> flat(60 * 60, 90);
    Circle c{30, 30, 12};
    ASSERT_EQ(
        refine_pupil_boundary(&work.context, flat.data(), 60, 60, &c.x, &c.y, &c.r, 9, 30, 24), 0);
    EXPECT_EQ(c.r, 0);
    EXPECT_EQ(c.x, 30);
    EXPECT_EQ(c.y, 30);
}

TEST(RefinePupilBoundary, RefusalsAndNoRoomLeaveTheCircle) {
    Work work;
    const auto crop = SmoothedDisc(work, 60, 60, 30, 30, 12, 30, 140);
    struct Case {
        Circle c;
        size_t room;
        const uint8_t* pixels;
        int32_t expected;
    } cases[] = {
        {{0, 30, 12}, 4 << 20, crop.data(), -99}, {{30, 0, 12}, 4 << 20, crop.data(), -99},
        {{30, 30, 0}, 4 << 20, crop.data(), -99}, {{30, 30, 12}, 4 << 20, nullptr, -99},
        {{30, 30, 12}, 20000, crop.data(), -100},  // room for one plane, not three
    };
    for (Case& k : cases) {
        Work w(k.room);
        const Circle before = k.c;
        EXPECT_EQ(
            refine_pupil_boundary(&w.context, k.pixels, 60, 60, &k.c.x, &k.c.y, &k.c.r, 9, 30, 24),
            k.expected);
        EXPECT_EQ(k.c.x, before.x);
        EXPECT_EQ(k.c.y, before.y);
        EXPECT_EQ(k.c.r, before.r);
    }
}

}  // namespace
}  // namespace voq3
