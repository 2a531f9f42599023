/*
 * Tests for the pupil-radius stage helpers: the logarithm table and ln_q8, choose_pupil_radius
 * over hand-built radial profiles, and refine_pupil_circle over synthetic gradient planes and vote
 * volumes. Each test builds its stage_context from an arena, either through Work or from a small
 * raw block, passes plain vectors in, and checks the returned code and output values. Outputs
 * start at -1 or other sentinels, so any value left unwritten shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

#include "RadialProfile.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

// One megabyte of arena by default, which is enough for every case here; the NoRoom test uses its
// own much smaller block instead.
struct Work : testing::StageArena {
    explicit Work(size_t bytes = 1 << 20) : StageArena(bytes) {}
};

TEST(LnQ8, LogTableAndShiftedValues) {
    const std::pair<uint16_t, uint16_t> table[] = {{0, 0},   {1, 0},   {2, 177},  {3, 281},
                                                   {4, 355}, {5, 412}, {10, 589}, {255, 1419}};
    // Entries 0 and 1 are both expected to be 0, so the table has no separate value for zero
    // input.
    for (auto [v, expected] : table) EXPECT_EQ(log_table[v], expected) << v;

    const std::pair<uint32_t, int32_t> cases[] = {
        {0, 0}, {1, 0}, {255, 1419}, {256, 1419}, {1000, 1767}, {65536, 2839}, {0xFFFFFFFFu, 5677}};
    // 255 and 256 give the same 1419, so values past the table's range are expected to go through
    // a shifted lookup rather than continue smoothly; 0 still gives 0.
    for (auto [v, expected] : cases) EXPECT_EQ(ln_q8(v), expected) << v;
}

// A profile of nb bins, zero except for the given runs (first bin, values).
std::vector<int32_t> Profile(int32_t nb,
                             std::initializer_list<std::pair<int32_t, std::vector<int32_t>>> runs) {
    // Later runs overwrite earlier ones where they overlap, and every first + i must lie below nb.
    std::vector<int32_t> p(nb, 0);
    for (const auto& [first, values] : runs)
        for (size_t i = 0; i < values.size(); ++i) p[first + i] = values[i];
    return p;
}

TEST(ChoosePupilRadius, PicksAmongThePeaks) {
    struct Case {
        const char* name;
        std::vector<int32_t> profile;
        int32_t outwardSlope;  // cumulative outward profile c[i] = slope x i
        int32_t cap;
        int32_t radius, support, score;
    } cases[] = {
        {"one clean peak: its first largest bin", Profile(40, {{18, {10, 40, 60, 60, 10}}}), 1, 30,
         20, 180, 180 - 20},
        {"two rings: the inner radius, both sums less the outward material inside the outer",
         Profile(60, {{18, {10, 40, 60, 40, 10}}, {43, {10, 40, 50, 40, 10}}}), 2, 40, 20, 160,
         160 + 150 - 2 * 45},
        {"touching peaks are split at the dip between them",
         Profile(40, {{17, {10, 30, 50, 30, 20, 30, 50, 30, 10}}}), 0, 30, 19, 120, 240},
        {"rings beyond an oversized largest ring are dropped",
         Profile(90, {{9, {50, 60, 50}},
                      {35, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}},
                      {59, {300, 300, 300}}}),
         0, 30, 10, 160, 1160},
        // Scores (ln_q8(sum) x peak) >> 8: 1476 x 120 >> 8 = 691, 1767 x 100 >> 8 = 690 and
        // 1741 x 300 >> 8 = 2040. The last ring is the best; the ring before it farthest off, by
        // 47 x 691 against 22 x 690, is the first one.
        {"the run open at the profile's end stays after an oversized last closed ring",
         Profile(60, {{9, {100, 120, 100}},
                      {35, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}},
                      {57, {300, 300, 300}}}),
         1, 30, 10, 320, 320 + 900 - 57},
        {"a radius beyond the cap falls back to the largest local peak below it",
         Profile(60, {{5, {3}}, {12, {5}}, {38, {20, 60, 100, 60, 20}}}), 0, 30, 12, 5, 5},
        {"a strong inner ring pairs with the best ring",
         Profile(90, {{9, {100, 120, 100}}, {28, {150, 200, 250, 200, 150}}, {49, {30, 40, 30}}}),
         1, 60, 10, 320, 320 + 950 - 30},
        {"a weak inner ring loses to a stronger outer partner",
         Profile(90, {{9, {20, 25, 20}}, {28, {150, 200, 250, 200, 150}}, {49, {60, 90, 60}}}), 1,
         60, 30, 950, 950 + 210 - 50},
        {"an empty profile gives radius 0", std::vector<int32_t>(30, 0), 0, 10, 0, 0, 0},
        {"below the cap only flat zeros: the first of them is the local peak",
         Profile(60, {{38, {20, 60, 100, 60, 20}}}), 0, 30, 1, 0, 0},
    };
    for (auto& c : cases) {
        Work work;
        std::vector<int32_t> outward(c.profile.size());
        // A slope of 0 makes the outward profile all zeros, so the score is the support sums
        // alone. In the two-ring case the slope is 2, so 2 x 45 is taken off the sum 160 + 150.
        for (size_t i = 0; i < outward.size(); ++i) outward[i] = c.outwardSlope * int32_t(i);
        // -1 is never a valid output here, so any output left unwritten fails the checks below.
        int32_t radius = -1, support = -1, score = -1;
        // The call is expected to return 0 even for an empty profile; radius, support and score
        // then carry the result.
        ASSERT_EQ(choose_pupil_radius(&work.context, c.profile.data(), outward.data(),
                                      int32_t(c.profile.size()), &radius, &support, &score, c.cap),
                  0)
            << c.name;
        EXPECT_EQ(radius, c.radius) << c.name;
        EXPECT_EQ(support, c.support) << c.name;
        EXPECT_EQ(score, c.score) << c.name;
    }
}

TEST(ChoosePupilRadius, NoRoomGivesMinus100) {
    std::vector<uint8_t> block(1100);
    // 1100 bytes leaves too little room for the function's scratch space, so it returns -100.
    // ASSERT_NE first makes sure arena_create accepted the block at all.
    stage_context context{arena_create(block.data(), block.size(), 0)};
    ASSERT_NE(context.arena, nullptr);
    std::vector<int32_t> p(30, 1), c(30, 0);
    int32_t radius, support, score;
    EXPECT_EQ(choose_pupil_radius(&context, p.data(), c.data(), 30, &radius, &support, &score, 10),
              -100);
}

// Gradient planes of a dark disc's boundary (radius r about (cx, cy)): directions point at the
// centre.
testing::GradientPlanes RingPlanes(int32_t w, int32_t h, int32_t cx, int32_t cy, int32_t r) {
    testing::GradientPlanes planes(w, h);
    for (int32_t y = 1; y < h - 1; ++y)
        for (int32_t x = 1; x < w - 1; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            // Only pixels whose distance rounds to r become edges, and the one-pixel border is
            // left at zero.
            if (std::lround(d) != r) continue;
            const size_t i = size_t(y) * w + x;
            planes.magnitude[i] = 100;
            // Unit direction scaled by 32768 and negated, so it points from the edge pixel back
            // towards the centre. For example, the pixel r to the right of the centre gets gx =
            // -32768 and gy = 0.
            planes.gx[i] = int32_t(-(x - cx) * 32768 / d);
            planes.gy[i] = int32_t(-(y - cy) * 32768 / d);
        }
    return planes;
}

TEST(RefinePupilCircle, WindowNearTheCornerStartsAtZeroAndSkipsItsMargin) {
    // Radii step by 2, so slices = (20 - 5) / 2 + 1 = 8, one for each of the radii 5, 7, ..., 19.
    const int32_t w = 60, h = 60, rmin = 5, rmax = 20, slices = (rmax - rmin) / 2 + 1;
    testing::GradientPlanes ring = RingPlanes(w, h, 3, 3, 12);
    std::vector<int32_t> votes(size_t(slices) * w * h, 0);
    for (int32_t k = 0; k < slices; ++k) {
        int32_t* slice = votes.data() + size_t(k) * w * h;
        // Every slice holds the same two votes, so the position is decided by the votes and the
        // margin rather than by which radius slice is chosen.
        slice[5 * w + 6] = 1000;
        // Inside the 14 x 14 window but in its unscanned margin: never chosen.
        slice[5 * w + 13] = 100000;
    }
    Work work;
    int32_t x = -1, y = -1, r = -1, score = 0;
    ASSERT_EQ(
        refine_pupil_circle(&work.context, ring.gx.data(), ring.gy.data(), ring.magnitude.data(),
                            votes.data(), w, h, 3, 3, rmin, rmax, &x, &y, &r, 2, &score, 20),
        0);
    EXPECT_EQ(x, 6);
    EXPECT_EQ(y, 5);
    EXPECT_GE(r, rmin);
    EXPECT_LE(r, rmax);
    // The radius must fall on the slice grid rmin + 2k.
    EXPECT_EQ((r - rmin) % 2, 0);
}

TEST(RefinePupilCircle, NoEdgesGiveTheWindowCornerAndSmallestRadius) {
    const int32_t w = 50, h = 40, rmin = 5, rmax = 13;
    std::vector<int32_t> zero(size_t(w) * h, 0);
    std::vector<int32_t> votes(size_t((rmax - rmin) / 2 + 1) * w * h, 0);
    Work work;
    int32_t x = -1, y = -1, r = -1, score = -1;
    ASSERT_EQ(
        refine_pupil_circle(&work.context, zero.data(), zero.data(), zero.data(), votes.data(), w,
                            h, 25, 20, rmin, rmax, &x, &y, &r, 3, &score, 13),
        0);
    // With no edges and no votes, the expected result is the seed (25, 20) less 10 in each axis.
    EXPECT_EQ(x, 15);
    EXPECT_EQ(y, 10);
    EXPECT_EQ(r, rmin);
    // The all-ones profile is one segment at 0 holding all 21 bins.
    EXPECT_EQ(score, 21);
}

}  // namespace
}  // namespace voq3
