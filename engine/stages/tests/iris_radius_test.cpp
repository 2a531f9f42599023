/*
 * Tests the iris radius search on synthetic 240 x 240 discs and bands. find_iris_radius must keep
 * the given centre, find the limbus only from edges left and right of it, and honour the edge mask
 * and the brightness limit. On bad arguments or a small arena it must leave the radius untouched.
 * A last test works the profile weighting through by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "IrisRadius.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

// Four megabytes by default; the refusal test shrinks it to 64 KB to reach the -100 result.
struct Work : testing::StageArena {
    explicit Work(size_t bytes = 4 << 20) : StageArena(bytes) {}
};

// The mask buffers below are 120 x 120, half of kSize, to match the mask factor of 2 passed to the
// search.
constexpr int32_t kSize = 240, kCentre = 120;

// An iris disc of radius 70 (grey 80) with a pupil of radius 25 (grey 20) on `outside`.
std::vector<uint8_t> Eye(uint8_t outside) {
    std::vector<uint8_t> image(size_t(kSize) * kSize);
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x) {
            const double d = std::hypot(x - kCentre, y - kCentre);
            image[size_t(y) * kSize + x] = d < 25 ? 20 : d < 70 ? 80 : outside;
        }
    return image;
}

// A dark band of half-width 70 through the centre, across (horizontal) or down (vertical).
std::vector<uint8_t> Band(bool horizontal) {
    std::vector<uint8_t> image(size_t(kSize) * kSize);
    for (int32_t y = 0; y < kSize; ++y)
        for (int32_t x = 0; x < kSize; ++x)
            image[size_t(y) * kSize + x] = std::abs((horizontal ? y : x) - kCentre) < 70 ? 80 : 200;
    return image;
}

TEST(FindIrisRadius, FindsTheLimbusFromTheSideSectorsOnly) {
    // A mask of 255 shuts every position out and 10 leaves all open, as the edge-mask cases show.
    const std::vector<uint8_t> excluded(size_t(kSize / 2) * (kSize / 2), 255);
    const std::vector<uint8_t> open(excluded.size(), 10);
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        const uint8_t* mask;
        int32_t limit;
        int32_t radius;  // 0: nothing supported it
    } cases[] = {
        {"limbus", Eye(200), nullptr, 256, 70},
        {"limbus through an open edge mask", Eye(200), open.data(), 256, 70},
        {"edge mask excluding everything", Eye(200), excluded.data(), 256, 0},
        {"surround at the brightness limit", Eye(250), nullptr, 250, 70},
        {"surround above the brightness limit", Eye(251), nullptr, 250, 0},
        {"edges above and below the centre never vote", Band(true), nullptr, 256, 0},
        {"edges left and right of the centre vote", Band(false), nullptr, 256, 70},
    };
    for (auto& c : cases) {
        // Each case starts from a full arena of its own.
        Work work;
        int32_t x = kCentre, y = kCentre, r = 25;
        // x, y and r enter as the pupil circle and radii from 40 to kSize / 2 are searched. r
        // comes back as the iris radius, or 0 when nothing supported it.
        ASSERT_EQ(find_iris_radius(&work.context, c.image.data(), c.mask, 2, kSize, kSize, 2, &x,
                                   &y, &r, 40, kSize / 2, 24, c.limit),
                  0)
            << c.name;
        EXPECT_EQ(x, kCentre) << c.name;
        EXPECT_EQ(y, kCentre) << c.name;
        if (c.radius == 0) {
            EXPECT_EQ(r, 0) << c.name;
        } else {
            // The peak search smooths over 21 radii and takes the first largest mean, so a sharp
            // edge reads up to 10 short: the first radius whose window covers it.
            EXPECT_GE(r, c.radius - 10) << c.name;
            EXPECT_LE(r, c.radius + 2) << c.name;
        }
    }
}

TEST(FindIrisRadius, RefusesBadArgumentsAndLeavesTheCircle) {
    const std::vector<uint8_t> image = Eye(200);
    struct Case {
        int32_t spacing, x, y, r;
    } cases[] = {{0, 120, 120, 25}, {9, 120, 120, 25}, {2, 0, 120, 25},
                 {2, 120, 0, 25},   {2, 120, 120, 0},  {2, -5, 120, 25}};
    // Spacing 0 or 9, a centre coordinate of 0 or below, or a zero radius: each returns -99 with r
    // as given.
    for (auto c : cases) {
        Work work;
        int32_t x = c.x, y = c.y, r = c.r;
        EXPECT_EQ(find_iris_radius(&work.context, image.data(), nullptr, 2, kSize, kSize, c.spacing,
                                   &x, &y, &r, 40, 119, 24, 256),
                  -99);
        EXPECT_EQ(r, c.r);
    }
    Work work;
    int32_t x = 120, y = 120, r = 25;
    EXPECT_EQ(find_iris_radius(&work.context, nullptr, nullptr, 2, kSize, kSize, 2, &x, &y, &r, 40,
                               119, 24, 256),
              -99);
    // Valid arguments but only 64 KB: the search reports -100 and r keeps its 25.
    Work tiny(64 << 10);
    EXPECT_EQ(find_iris_radius(&tiny.context, image.data(), nullptr, 2, kSize, kSize, 2, &x, &y, &r,
                               40, 119, 24, 256),
              -100);
    EXPECT_EQ(r, 25);
}

TEST(WeighIrisProfile, CountsThenDampsRadiiFarFromTwiceTheSmallest) {
    const int32_t minRadius = 50, maxRadius = 220;
    std::vector<int32_t> sum(maxRadius + 1, 0), count(maxRadius + 1, 0);
    for (int32_t r = minRadius; r <= maxRadius; ++r) {
        sum[r] = 1000;
        count[r] = 3;
    }
    sum[30] = 500;  // below the smallest radius: not multiplied, but damped (25 / 70)
    weigh_iris_profile(sum.data(), count.data(), minRadius, maxRadius);
    // Radii within 25 of twice the smallest (100) keep sum times count: 1000 x 3 = 3000.
    for (int32_t r = 75; r <= 125; ++r) EXPECT_EQ(sum[r], 3000) << r;
    // Farther out the product scales by 25 over the distance from 100: 25 / 26 at 74 and 126, half
    // (1500) at 50 and 150, a quarter (750) at 200.
    EXPECT_EQ(sum[74], 3000 * 25 / 26);
    EXPECT_EQ(sum[126], 3000 * 25 / 26);
    EXPECT_EQ(sum[150], 1500);
    EXPECT_EQ(sum[200], 750);
    EXPECT_EQ(sum[50], 1500);
    EXPECT_EQ(sum[30], 500 * 25 / 70);
}

}  // namespace
}  // namespace voq3
