#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "LocalisationPrimitives.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

using testing::Disc;
using testing::GradientPlanes;

struct Work : testing::StageArena {
    explicit Work(size_t bytes = 1 << 20) : StageArena(bytes) {}
};

TEST(SobelGradient, SignConventionAndBrightnessScaling) {
    // Left column 200, rest 100: at x = 1 the darker side is to the right.
    const int32_t w = 4, h = 3;
    std::vector<uint8_t> image = {200, 100, 100, 100,  //
                                  200, 100, 100, 100,  //
                                  200, 100, 100, 100};
    GradientPlanes g(w, h);
    sobel_gradient(h, w, image.data(), 255, g.magnitude.data(), g.gx.data(), g.gy.data());
    // raw gx = 4 x 100 = 400, scaled by 255 / 200 -> 510.
    EXPECT_EQ(g.gx[5], 510);
    EXPECT_EQ(g.gy[5], 0);
    EXPECT_EQ(g.magnitude[5], 510 * 510);
    // x = 2: raw 0 on a flat neighbourhood.
    EXPECT_EQ(g.magnitude[6], 0);
    // Border untouched.
    for (int32_t i : {0, 3, 4, 7, 8, 11}) EXPECT_EQ(g.magnitude[i], 0);
}

TEST(SobelGradient, RejectsDarkAndOverLimitNeighbourhoodsAndKeepsDirections) {
    const int32_t w = 3, h = 3;
    struct Case {
        uint8_t centre, ring;
        int32_t limit;
        bool accepted;
    } cases[] = {
        {0, 9, 255, false},                           // dark noise inside the pupil
        {0, 10, 255, true},                           // brightest neighbour exactly 10
        {100, 100, 255, true},                        // flat: accepted, but no direction
        {0, 200, 200, true},                          // e equal to the limit is accepted
        {0, 201, 200, false},  {255, 5, 255, false},  // the centre is not among the tested pixels
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image(9, c.ring);
        image[4] = c.centre;
        image[0] = 0;  // some gradient wherever the pixel is accepted
        if (c.centre == c.ring) image[0] = c.ring;
        GradientPlanes g(w, h, 7);
        sobel_gradient(h, w, image.data(), c.limit, g.magnitude.data(), g.gx.data(), g.gy.data());
        SCOPED_TRACE(int(c.ring));
        if (c.accepted && image[0] != c.ring) {
            EXPECT_GT(g.magnitude[4], 0);
        } else {
            EXPECT_EQ(g.magnitude[4], 0);
            EXPECT_EQ(g.gx[4], 7);
            EXPECT_EQ(g.gy[4], 7);
        }
    }
}

TEST(SobelGradient, SpacedTestsCentreAndDiagonalsBelowLimit) {
    // 5 x 5, spacing 2: only (2, 2) is covered. The diagonals at distance 2 are the corners.
    const int32_t w = 5, h = 5;
    struct Case {
        uint8_t corner, centre, near;
        int32_t limit;
        bool accepted;
    } cases[] = {
        {240, 50, 50, 240, false},  // brightest tested pixel equal to the limit is rejected
        {239, 50, 50, 240, true},  {50, 240, 50, 240, false},  // the centre is tested too
        {9, 9, 250, 240, false},  // bright Sobel neighbours do not count as brightness
        {10, 9, 250, 240, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image(25, c.near);
        for (int32_t i : {0, 4, 20, 24}) image[i] = c.corner;
        image[12] = c.centre;
        image[11] = 0;  // left neighbour dark: gradient points left
        GradientPlanes g(w, h, 7);
        sobel_gradient_spaced(h, w, 2, 2 * w, image.data(), c.limit, g.magnitude.data(),
                              g.gx.data(), g.gy.data());
        SCOPED_TRACE(int(c.corner));
        if (c.accepted) {
            const int32_t e = std::max(c.corner, c.centre);
            EXPECT_EQ(g.gx[12], -2 * c.near * 255 / e);
            EXPECT_EQ(g.magnitude[12], g.gx[12] * g.gx[12]);
        } else {
            EXPECT_EQ(g.magnitude[12], 0);
            EXPECT_EQ(g.gx[12], 7);
        }
        // Only the spaced interior is covered.
        EXPECT_EQ(g.magnitude[6], 7);
    }
}

TEST(SobelGradient, SpacedGradientBeyondSqrtRangeNormalisesRight) {
    // Tested pixels at 10, Sobel neighbours at 255: components far beyond 1020.
    const int32_t w = 5, h = 5;
    std::vector<uint8_t> image(25, 10);
    for (int32_t i : {6, 11, 16}) image[i] = 255;  // left column of the 3 x 3
    for (int32_t i : {8, 13, 18}) image[i] = 0;
    GradientPlanes g(w, h);
    sobel_gradient_spaced(h, w, 2, 2 * w, image.data(), 240, g.magnitude.data(), g.gx.data(),
                          g.gy.data());
    EXPECT_EQ(g.gx[12], 1020 * 255 / 10);
    EXPECT_GT(g.magnitude[12], 1 << 24);
    normalise_gradient(g.magnitude.data(), g.gx.data(), g.gy.data(), 25, 10, true);
    EXPECT_EQ(g.magnitude[12], 26010);
    EXPECT_EQ(g.gx[12], 32768);
    EXPECT_EQ(g.gy[12], 0);
}

TEST(SobelGradient, MaskedExclusionOrder) {
    // 9 x 9, spacing 2, mask at factor 3 (3 x 3 cells). Left half bright, right half dark.
    const int32_t w = 9, h = 9;
    std::vector<uint8_t> image(81);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) image[y * w + x] = x < 4 ? 120 : 40;
    std::vector<uint8_t> mask(9, 0);
    mask[1 * 3 + 1] = 255;  // cell of pixels 3..5 x 3..5
    auto run = [&](const uint8_t* m, int32_t limit, int32_t excl, GradientPlanes& g) {
        sobel_gradient_masked(h, w, 2, 2 * w, image.data(), m, limit, g.magnitude.data(),
                              g.gx.data(), g.gy.data(), excl, 0, 0, 3);
    };
    {
        GradientPlanes g(w, h, 7);
        run(mask.data(), 255, 0, g);
        const int32_t at = 4 * w + 4;  // masked
        EXPECT_EQ(g.magnitude[at], 0);
        EXPECT_EQ(g.gx[at], 7);
        const int32_t open = 2 * w + 3;  // (3, 2): neighbours at x = 1 and 5
        EXPECT_EQ(g.gx[open], 4 * 80);   // unscaled
        EXPECT_EQ(g.gy[open], 0);
        EXPECT_EQ(g.magnitude[open], 320 * 320);
        EXPECT_EQ(g.magnitude[w + 1], 7);  // outside the covered range
    }
    {
        // A diagonal at (1, 0)... brighter than the limit: nothing written, even the magnitude.
        GradientPlanes g(w, h, 7);
        run(nullptr, 100, 0, g);
        EXPECT_EQ(g.magnitude[2 * w + 3], 7);  // diagonal (1, 0) is 120 > 100
        EXPECT_EQ(g.magnitude[2 * w + 6], 0);  // all dark: written, flat
    }
    {
        // Inside the exclusion radius about (0, 0): magnitude 0; just outside: written.
        GradientPlanes g(w, h, 7);
        run(nullptr, 255, 3 * 3 + 2 * 2 + 1, g);
        EXPECT_EQ(g.magnitude[2 * w + 3], 0);
        EXPECT_EQ(g.gx[2 * w + 3], 7);
        GradientPlanes g2(w, h, 7);
        run(nullptr, 255, 3 * 3 + 2 * 2, g2);
        EXPECT_EQ(g2.magnitude[2 * w + 3], 320 * 320);
    }
    {
        // The mask is tested before the brightness limit.
        GradientPlanes g(w, h, 7);
        mask[0] = 255;  // pixels 0..2 x 0..2
        run(mask.data(), 100, 0, g);
        EXPECT_EQ(g.magnitude[2 * w + 2], 0);
    }
}

TEST(NormaliseGradient, ThresholdSuppressionAndQ15Directions) {
    struct Case {
        int32_t gx, gy, threshold;
        bool suppressDown;
        int32_t magnitude, ux, uy;
    } cases[] = {
        {0, 50, 1, true, 0, 0, 50},               // dark side straight down
        {50, 50, 1, true, 71, 23076, 23076},      // 45 degrees: kept
        {0, 50, 1, false, 50, 0, 32768},          // suppression off
        {-30, -40, 1, true, 50, -19660, -26214},  // dark side up: kept whatever gx
        {0, -40, 1, true, 40, 0, -32768},
        {1, 1, 2, true, 0, 1, 1},  // magnitude 2 at threshold 2
        {1, 1, 1, false, 1, 32768, 32768},
        {28, 50, 1, true, 0, 28, 50},         // 4 x 784 < 3284: within 30 degrees of down
        {29, 50, 1, true, 58, 16384, 28248},  // 4 x 841 = 3364 > 3341
    };
    for (const Case& c : cases) {
        int32_t m = c.gx * c.gx + c.gy * c.gy, gx = c.gx, gy = c.gy;
        normalise_gradient(&m, &gx, &gy, 1, c.threshold, c.suppressDown);
        SCOPED_TRACE(::testing::Message() << c.gx << "," << c.gy);
        EXPECT_EQ(m, c.magnitude);
        EXPECT_EQ(gx, c.ux);
        EXPECT_EQ(gy, c.uy);
    }
}

TEST(Convolve, ImageKeepsBorderMapZeroesIt) {
    Work work;
    const int32_t w = 6, h = 5;
    std::vector<uint8_t> image(w * h);
    std::vector<int32_t> map(w * h);
    for (int32_t i = 0; i < w * h; ++i) {
        image[i] = static_cast<uint8_t>(i * 7 % 251);
        map[i] = i * 7 % 251;
    }
    const std::vector<uint8_t> before = image;
    ASSERT_EQ(convolve_image(&work.context, image.data(), w, h, smooth3_kernel, 3), 0);
    ASSERT_EQ(convolve_map(&work.context, map.data(), w, h, smooth3_kernel, 3), 0);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int32_t i = y * w + x;
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
                EXPECT_EQ(image[i], before[i]);
                EXPECT_EQ(map[i], 0);
                continue;
            }
            static const int32_t kWeights[9] = {75, 124, 75, 124, 204, 124, 75, 124, 75};
            int32_t sum = 0;
            for (int32_t j = -1; j <= 1; ++j)
                for (int32_t k = -1; k <= 1; ++k)
                    sum += kWeights[(j + 1) * 3 + k + 1] * before[i + j * w + k];
            EXPECT_EQ(image[i], sum / 1000) << x << "," << y;  // from the old values only
            EXPECT_EQ(map[i], sum / 1000);
        }
    }
}

TEST(Convolve, Map5KeepsOnlyResultsOfOneOrMore) {
    Work work;
    const int32_t w = 7, h = 7;
    std::vector<int32_t> map(w * h, 0);
    map[3 * w + 3] = 2709 * 2;  // one spike: the interior sees a scaled copy of the kernel
    map[0] = -50000;            // a negative border value does not leak into the interior...
    ASSERT_EQ(convolve_map(&work.context, map.data(), w, h, smooth5_kernel, 5), 0);
    EXPECT_EQ(map[3 * w + 3], 2 * 117);
    EXPECT_EQ(map[2 * w + 2], 0);  // ...except here, where it pushes the result below 1
    EXPECT_EQ(map[1 * w + 1], 0);  // border band of 2
    std::vector<int32_t> negative(w * h, -5);
    ASSERT_EQ(convolve_map(&work.context, negative.data(), w, h, smooth5_kernel, 5), 0);
    EXPECT_EQ(negative[3 * w + 3], 0);
    EXPECT_EQ(std::accumulate(smooth5_kernel, smooth5_kernel + 25, 0), 2709);
    EXPECT_EQ(std::accumulate(smooth3_kernel, smooth3_kernel + 9, 0), 1000);
}

TEST(Convolve, FailuresLeaveInputUnchanged) {
    Work small(2048);  // room for the control record and little else
    std::vector<uint8_t> image(100 * 100, 9);
    image[5050] = 200;
    std::vector<int32_t> map(100 * 100, 9);
    const auto imageBefore = image;
    const auto mapBefore = map;
    EXPECT_EQ(convolve_image(&small.context, image.data(), 100, 100, smooth3_kernel, 3), -100);
    EXPECT_EQ(convolve_map(&small.context, map.data(), 100, 100, smooth3_kernel, 3), -100);
    EXPECT_EQ(image, imageBefore);
    EXPECT_EQ(map, mapBefore);
    EXPECT_EQ(convolve_image(&small.context, nullptr, 100, 100, smooth3_kernel, 3), -99);
    EXPECT_EQ(convolve_map(&small.context, nullptr, 100, 100, smooth3_kernel, 3), -99);
    // The copy went back to the arena: a fitting call still succeeds afterwards.
    std::vector<uint8_t> tiny(8 * 8, 3);
    EXPECT_EQ(convolve_image(&small.context, tiny.data(), 8, 8, smooth3_kernel, 3), 0);
    EXPECT_EQ(convolve_image(&small.context, tiny.data(), 8, 8, smooth3_kernel, 3), 0);
}

TEST(SmoothProfile, ClippedMeanWithFloorOfOne) {
    Work work;
    std::vector<int32_t> zero(10, 0);
    ASSERT_EQ(smooth_profile(&work.context, zero.data(), 10, 3), 0);
    EXPECT_EQ(zero, std::vector<int32_t>(10, 1));

    std::vector<int32_t> p = {9, 0, 0, 0, 30, 0, 3};
    ASSERT_EQ(smooth_profile(&work.context, p.data(), 7, 1), 0);
    // [0,1]: 9/2; [0,2]: 9/3; [1,3]: 0 -> 1; [2,4]: 10; [3,5]: 10; [4,6]: 11; [5,6]: 3/2.
    EXPECT_EQ(p, (std::vector<int32_t>{4, 3, 1, 10, 10, 11, 1}));

    std::vector<int32_t> wide = {4, 8, 12};
    ASSERT_EQ(smooth_profile(&work.context, wide.data(), 3, 10), 0);  // window covers all
    EXPECT_EQ(wide, (std::vector<int32_t>{8, 8, 8}));

    Work full(1100);
    std::vector<int32_t> big(1000, 5);
    big[0] = 0;
    EXPECT_EQ(smooth_profile(&full.context, big.data(), 1000, 2), -100);
    EXPECT_EQ(big[0], 0);
}

TEST(ProfilePeak, FirstMaximumAndHalfWidth) {
    Work work;
    // Two equal peaks: the first wins.
    std::vector<int32_t> p(50, 0);
    p[12] = 100;
    p[30] = 100;
    int32_t value = -1, index = -1, halfWidth = -1;
    ASSERT_EQ(profile_peak(&work.context, p.data(), 50, 0, &value, &index, &halfWidth), 0);
    EXPECT_EQ(index, 12);
    EXPECT_EQ(value, 100);
    // Neighbours at 1 fall below 100 >> 3 at once.
    EXPECT_EQ(halfWidth, 1);

    // A broad peak: stops when the accumulated flanks pass three quarters of the total.
    std::vector<int32_t> broad(40, 1);
    for (int32_t i = 10; i <= 30; ++i) broad[i] = 100;
    broad[20] = 101;
    ASSERT_EQ(profile_peak(&work.context, broad.data(), 40, 0, &value, &index, &halfWidth), 0);
    EXPECT_EQ(index, 20);
    // total = 2101 + 19 = 2120; acc after j is 200 j, first above 1590 at j = 8.
    EXPECT_EQ(halfWidth, 8);

    // Peak near the start: the half-width is capped by the distance to the end.
    std::vector<int32_t> edge = {5, 50, 50, 50, 50, 50};
    ASSERT_EQ(profile_peak(&work.context, edge.data(), 6, 0, &value, &index, &halfWidth), 0);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(halfWidth, 1);

    Work full(1100);
    std::vector<int32_t> big(1000, 5);
    EXPECT_EQ(profile_peak(&full.context, big.data(), 1000, 2, &value, &index, &halfWidth), -100);
}

TEST(RadialTest, TolerancesPerUser) {
    // Pixel straight above the centre with a direction pointing down to it: no miss.
    radial_measure m = measure_radial(50, 30, 50, 50, 0, 32767);
    EXPECT_EQ(m.distanceSquared, 400);
    EXPECT_EQ(m.distance, 20);
    EXPECT_EQ(m.miss, 1);  // 32767 falls one short after the shift

    // Deviate the direction: at P = 20 a miss of 5 pixels (25) is within O / 9 = 44 but not
    // within O / 16 = 25 in the cone above.
    struct Case {
        int32_t x, y, ux, uy;
        int32_t pupilTol;
        int32_t irisTol;
    } cases[] = {
        {50, 30, 0, 32768, 400 / 16, -1},       // straight above: narrow cone, iris unused
        {60, 30, 0, 32768, 500 / 9, 500 / 16},  // -dy = 2|dx|: just outside both cones
        {70, 50, -32768, 0, 400 / 9, 400 / 4},  // to the right: horizontal, iris widest
        {70, 60, -29309, -14654, 500 / 9, 500 / 4},
        {70, 65, -26214, -19660, 625 / 9, 625 / 9},   // |dx| < 2|dy|
        {65, 70, -19660, -26214, 625 / 9, 625 / 16},  // |dy| > |dx|
    };
    for (const Case& c : cases) {
        const radial_measure r = measure_radial(c.x, c.y, 50, 50, c.ux, c.uy);
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(pupil_radial_tolerance(r), c.pupilTol);
        EXPECT_EQ(iris_radial_tolerance(r), c.irisTol);
    }

    // Boundaries: pupil uses <=, iris uses <, and each has its own limits.
    radial_measure b{};
    b.dx = 30;
    b.dy = 0;
    b.distanceSquared = 900;
    b.distance = 30;
    b.miss = 100;  // = O / 9
    EXPECT_TRUE(supports_pupil_circle(b));
    EXPECT_TRUE(supports_pupil_refinement(b, 30, 30, 576));
    EXPECT_FALSE(supports_pupil_refinement(b, 31, 40, 576));
    EXPECT_FALSE(supports_pupil_refinement(b, 20, 29, 576));
    EXPECT_FALSE(supports_pupil_refinement(b, 20, 40, 99));
    b.miss = 101;
    EXPECT_FALSE(supports_pupil_circle(b));
    b.miss = 224;  // below O / 4 = 225
    EXPECT_TRUE(supports_iris_radius(b, 30, 30, 576));
    EXPECT_FALSE(supports_iris_radius(b, 30, 40, 224));
    EXPECT_FALSE(supports_iris_radius(b, 31, 40, 576));
    b.miss = 225;
    EXPECT_FALSE(supports_iris_radius(b, 20, 40, 576));
}

TEST(RadialTest, DarkDiscEdgesPointAtItsCentre) {
    // The coarse pupil pipeline's gradient on a dark disc: almost every edge pixel supports the
    // true centre at about the disc's radius, and far fewer support a centre 10 pixels off on
    // each axis (only those nearly in line with both centres).
    Work work;
    const int32_t w = 80, h = 80;
    auto image = Disc(w, h, 40, 40, 15, 20, 160);
    ASSERT_EQ(convolve_image(&work.context, image.data(), w, h, smooth3_kernel, 3), 0);
    GradientPlanes g(w, h);
    sobel_gradient(h, w, image.data(), 255, g.magnitude.data(), g.gx.data(), g.gy.data());
    normalise_gradient(g.magnitude.data(), g.gx.data(), g.gy.data(), w * h, 1, true);
    int edges = 0, supportTrue = 0, supportOff = 0, aboveCentre = 0;
    for (int32_t y = 1; y < h - 1; ++y) {
        for (int32_t x = 1; x < w - 1; ++x) {
            const size_t i = size_t(y) * w + x;
            if (g.magnitude[i] == 0) continue;
            ++edges;
            if (y < 40 && std::abs(x - 40) <= 3) ++aboveCentre;
            const radial_measure m = measure_radial(x, y, 40, 40, g.gx[i], g.gy[i]);
            if (supports_pupil_circle(m)) {
                ++supportTrue;
                EXPECT_NEAR(m.distance, 15, 3);  // the smoothed edge is a few pixels wide
            }
            if (supports_pupil_circle(measure_radial(x, y, 50, 50, g.gx[i], g.gy[i]))) ++supportOff;
        }
    }
    ASSERT_GT(edges, 60);
    EXPECT_EQ(aboveCentre, 0);  // the top of the disc, whose dark side is straight down
    EXPECT_GT(supportTrue, edges * 9 / 10);
    EXPECT_LT(supportOff, supportTrue / 3) << supportOff;
}

}  // namespace
}  // namespace voq3
