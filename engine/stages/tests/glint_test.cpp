#include "Glint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "EyeGen.h"
#include "StageTesting.h"
#include "Stages.h"

namespace voq3 {
namespace {

struct Work : testing::StageArena {
    explicit Work(size_t bytes = 1 << 20) : StageArena(bytes) {}
};

constexpr glint_record kPreset{-1, -1, -1, 0};

bool SameRecord(const glint_record& a, const glint_record& b) {
    return a.x == b.x && a.y == b.y && a.step == b.step && a.strength == b.strength;
}

glint_record FindGlint(const std::vector<uint8_t>& image, int32_t width, int32_t height) {
    Work work;
    glint_record glint = kPreset;
    EXPECT_EQ(find_glint(&work.context, image.data(), width, height, width, &glint), 0);
    return glint;
}

// A bright disc of the given grey on a flat background.
std::vector<uint8_t> Spot(int32_t width, int32_t height, double cx, double cy, double radius,
                          uint8_t spot, uint8_t background = 40) {
    std::vector<uint8_t> image(size_t(width) * height, background);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            if (std::hypot(x - cx, y - cy) <= radius) image[size_t(y) * width + x] = spot;
    return image;
}

// The eye as the scanner sees it under a slightly stronger illuminator: the synthetic
// reflection tops out just under saturation, the real one clips.
std::vector<uint8_t> BrightEye(const eyegen::Pose& pose, uint64_t identity = 7) {
    std::vector<uint8_t> image = eyegen::EyeGenerator(identity).RenderImage(pose);
    for (uint8_t& p : image) p = static_cast<uint8_t>(std::min(255.0, std::round(p * 1.04)));
    return image;
}

TEST(Sine8, TableAndQuadrants) {
    for (int a = 0; a < 128; ++a) {
        const int expected = (a == 5 || a == 123)
                                 ? 15
                                 : int(std::lround(127 * std::sin(std::numbers::pi * a / 128)));
        EXPECT_EQ(sin127_table[a], expected) << a;
    }
    struct Case {
        int32_t angle, sine, cosine;
    } cases[] = {{0, 0, 127},     {64, 127, 0},  {128, 0, -127},  {192, -127, 0},
                 {-64, -127, 0},  {256, 0, 127}, {320, 127, 0},   {32, 90, 90},
                 {160, -90, -90}, {5, 15, 126},  {-96, -90, -90}, {-1, -3, 127}};
    for (const Case& c : cases) {
        EXPECT_EQ(sin8(c.angle), c.sine) << c.angle;
        EXPECT_EQ(cos8(c.angle), c.cosine) << c.angle;
    }
}

TEST(FindGlint, SinglePixelVotesFromItsFourRimPoints) {
    // One saturated pixel on 171: each of its four 4-pixel neighbours sees a rise of 81
    // (m = 6561) and finds the pixel one grid step away.
    struct Case {
        int32_t gx;
        int32_t expected;  // strength
    } cases[] = {
        {80, 4 * 4 * 6561},          // near the centre every vote counts four times
        {130, 4 * 6561 + 3 * 6561},  // only the rim point at grid column 129 is near the centre
        {131, 4 * 6561},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image(640 * 480, 171);
        image[size_t(4 * 60) * 640 + 4 * c.gx] = 252;
        const glint_record glint = FindGlint(image, 640, 480);
        EXPECT_TRUE(SameRecord(glint, {c.gx, 60, 1, c.expected}))
            << c.gx << ": " << glint.x << " " << glint.y << " " << glint.step << " "
            << glint.strength;
    }
}

TEST(FindGlint, RiseOfExactly80IsIgnored) {
    std::vector<uint8_t> image(640 * 480, 172);  // 252 - 172 = 80, m = 6400
    image[size_t(4 * 60) * 640 + 4 * 80] = 252;
    EXPECT_TRUE(SameRecord(FindGlint(image, 640, 480), kPreset));
}

TEST(FindGlint, SaturationStartsAt252) {
    EXPECT_TRUE(SameRecord(FindGlint(Spot(640, 480, 300, 200, 5, 251), 640, 480), kPreset));
    const glint_record glint = FindGlint(Spot(640, 480, 300, 200, 5, 252), 640, 480);
    EXPECT_NEAR(4 * glint.x, 300, 4);
    EXPECT_NEAR(4 * glint.y, 200, 4);
    EXPECT_GT(glint.strength, 2500);  // one vote already passes the driver's limit
    EXPECT_TRUE(glint.step == 1 || glint.step == 2);
}

TEST(FindGlint, LargeBrightAreaIsNoGlint) {
    // Rim points of a wide saturated patch see saturation 20 pixels off diagonally.
    EXPECT_TRUE(SameRecord(FindGlint(Spot(640, 480, 320, 240, 40, 255), 640, 480), kPreset));
}

TEST(FindGlint, OnlyTheInnerGridIsExamined) {
    // Grid rows and columns 23 .. size/4 - 24, about 92 pixels from every border.
    struct Case {
        int32_t width, height;
        double x, y;
        bool found;
    } cases[] = {
        {640, 480, 80, 240, false},   // left of column 92
        {640, 480, 560, 240, false},  // right of the last grid column 136 (pixel 544)
        {640, 480, 320, 70, false},   // above row 92
        {640, 188, 320, 92, true},    // the one grid row a 188-row image has
        {640, 187, 320, 92, false},   // none in 187 rows
        {188, 480, 92, 240, true},   {187, 480, 92, 240, false},
    };
    for (const Case& c : cases) {
        const glint_record glint =
            FindGlint(Spot(c.width, c.height, c.x, c.y, 5, 255), c.width, c.height);
        EXPECT_EQ(!SameRecord(glint, kPreset), c.found) << c.width << "x" << c.height;
    }
}

TEST(FindGlint, StrongerSpotWinsAndTiesKeepTheFirst) {
    std::vector<uint8_t> image(640 * 480, 171);
    image[size_t(4 * 40) * 640 + 4 * 60] = 252;   // first in raster order
    image[size_t(4 * 80) * 640 + 4 * 100] = 252;  // same votes later
    EXPECT_TRUE(SameRecord(FindGlint(image, 640, 480), {60, 40, 1, 4 * 4 * 6561}));
    image[size_t(4 * 80) * 640 + 4 * 100] = 255;  // steeper rims: more votes
    EXPECT_TRUE(SameRecord(FindGlint(image, 640, 480), {100, 80, 1, 4 * 4 * 84 * 84}));
}

TEST(FindGlint, ArenaExhaustedLeavesThePreset) {
    Work work(2048);
    std::vector<uint8_t> image = Spot(640, 480, 300, 200, 5, 255);
    glint_record glint = kPreset;
    EXPECT_EQ(find_glint(&work.context, image.data(), 640, 480, 640, &glint), -101);
    EXPECT_TRUE(SameRecord(glint, kPreset));
}

TEST(FindGlint, FindsTheReflectionOfSyntheticEyes) {
    eyegen::Pose pose;
    pose.reflections = {{-10, -8, 4.5}};
    const glint_record fixed = FindGlint(BrightEye(pose), 640, 480);
    EXPECT_NEAR(4 * fixed.x, pose.centreX - 10, 5);
    EXPECT_NEAR(4 * fixed.y, pose.centreY - 8, 5);
    EXPECT_GT(fixed.strength, 2500);

    for (uint64_t seed : {3u, 11u, 29u, 101u}) {
        const eyegen::Pose random = eyegen::RandomPose(seed);
        const glint_record glint = FindGlint(BrightEye(random, seed), 640, 480);
        double nearest = 1e9;
        for (const eyegen::Reflection& r : random.reflections)
            nearest = std::min(nearest, std::hypot(4 * glint.x - (random.centreX + r.dx),
                                                   4 * glint.y - (random.centreY + r.dy)));
        EXPECT_LT(nearest, 7) << "seed " << seed;
    }
}

TEST(FindGlint, UnsaturatedEyeHasNoGlint) {
    eyegen::Pose pose;
    pose.noise = 0;  // the reflection peaks at 250
    const std::vector<uint8_t> image = eyegen::EyeGenerator(7).RenderImage(pose);
    EXPECT_TRUE(SameRecord(FindGlint(image, 640, 480), kPreset));
}

// Strip of 192 angles x 32 radii, every angle with the same profile.
std::vector<uint8_t> UniformStrip(const std::vector<uint8_t>& profile) {
    std::vector<uint8_t> strip;
    for (int a = 0; a < 192; ++a) strip.insert(strip.end(), profile.begin(), profile.end());
    return strip;
}

TEST(StripEdgeSharpness, RatioOfSteepestStepToItsWideRise) {
    // 100 up to radius 14, then +10 per sample to 140: best 2-pixel step 20 (first at j = 15),
    // 8-pixel rise there 40.
    std::vector<uint8_t> ramp(32, 140);
    for (int i = 0; i < 15; ++i) ramp[i] = 100;
    ramp[15] = 110, ramp[16] = 120, ramp[17] = 130;
    EXPECT_EQ(strip_edge_sharpness(UniformStrip(ramp).data(), 192, 32), 50);

    std::vector<uint8_t> step(32, 100);  // a hard edge: 2-pixel and 8-pixel rise agree
    for (int i = 16; i < 32; ++i) step[i] = 160;
    EXPECT_EQ(strip_edge_sharpness(UniformStrip(step).data(), 192, 32), 100);

    std::vector<uint8_t> faint(32, 100);  // wide rise of 4 only
    for (int i = 16; i < 32; ++i) faint[i] = 104;
    EXPECT_EQ(strip_edge_sharpness(UniformStrip(faint).data(), 192, 32), 0);

    std::vector<uint8_t> falling(32, 160);  // the pupil is dark: a falling edge is not one
    for (int i = 16; i < 32; ++i) falling[i] = 100;
    EXPECT_EQ(strip_edge_sharpness(UniformStrip(falling).data(), 192, 32), 0);
}

TEST(StripEdgeSharpness, NeedsAnEdgeInAtLeast31OfThe32Windows) {
    std::vector<uint8_t> step(32, 100);
    for (int i = 16; i < 32; ++i) step[i] = 160;
    const std::vector<uint8_t> flat(32, 100);
    for (int missing : {1, 2}) {
        std::vector<uint8_t> strip = UniformStrip(step);
        for (int k = 0; k < missing; ++k)  // flatten window k's own angle, 6 k
            std::copy(flat.begin(), flat.end(), strip.begin() + 192 * k);
        EXPECT_EQ(strip_edge_sharpness(strip.data(), 192, 32), missing == 1 ? 100 : 0);
    }
}

TEST(SamplePolarStrip, RadiiAlongTheAngleAndBorderPixelsOutside) {
    // Pixel value = column + 10 x row on a 10 x 10 image.
    std::vector<uint8_t> image(100);
    for (int i = 0; i < 100; ++i) image[i] = uint8_t(i % 10 + 10 * (i / 10));
    std::vector<uint8_t> strip(4 * 3);
    // Angles 0, 64, 128, 192 (right, down, left, up) from (5, 5), radii 3..5.
    sample_polar_strip(image.data(), 10, 10, 5, 5, 3, 5, 0, 192, 64, strip.data());
    const std::vector<uint8_t> expected = {58, 59, 59,  // columns 8, 9, then clamped 10 -> 9
                                           85, 95, 95,  // rows 8, 9, clamped
                                           52, 51, 50,  // columns 2, 1, 0
                                           25, 15, 5};
    EXPECT_EQ(strip, expected);
}

TEST(PupilEdgeSharpness, SharpEdgesScoreHigherThanBlurredOnes) {
    eyegen::Pose pose;
    pose.eyelashes = 0;
    pose.reflections.clear();
    const eyegen::EyeGenerator eye(7);
    int32_t previous = 101;
    for (double blur : {0.0, 1.0, 2.5}) {
        pose.blur = blur;
        const std::vector<uint8_t> image = eye.RenderImage(pose);
        Work work;
        int32_t sharpness = -1;
        // The glint lies up and left of the centre, so the strip faces down and right.
        EXPECT_EQ(measure_pupil_edge_sharpness(&work.context, image.data(), 640, 480, 320, 240, 38,
                                               vector_angle(10, 8), &sharpness, 192, 32),
                  0);
        EXPECT_GT(sharpness, 0) << blur;
        EXPECT_LT(sharpness, previous) << blur;
        previous = sharpness;
    }
}

TEST(PupilEdgeSharpness, ZeroWithoutAnEdgeOrWithoutMemory) {
    const std::vector<uint8_t> flat(640 * 480, 90);
    Work work;
    int32_t sharpness = -1;
    EXPECT_EQ(measure_pupil_edge_sharpness(&work.context, flat.data(), 640, 480, 320, 240, 38, 0,
                                           &sharpness, 192, 32),
              0);
    EXPECT_EQ(sharpness, 0);

    Work tiny(4096);
    const std::vector<uint8_t> image = eyegen::EyeGenerator(7).RenderImage(eyegen::Pose{});
    sharpness = -1;
    EXPECT_EQ(measure_pupil_edge_sharpness(&tiny.context, image.data(), 640, 480, 320, 240, 38, 0,
                                           &sharpness, 192, 32),
              -101);
    EXPECT_EQ(sharpness, 0);
}

TEST(PupilEdgeSharpness, PupilAtTheImageCornerReadsOnlyTheImage) {
    // The strip reaches 16 pixels past the boundary and beyond the image; border pixels stand
    // in (the sanitizer builds catch a stray read).
    eyegen::Pose pose;
    pose.centreX = 20;
    pose.centreY = 20;
    const std::vector<uint8_t> image = eyegen::EyeGenerator(7).RenderImage(pose);
    Work work;
    int32_t sharpness = -1;
    EXPECT_EQ(measure_pupil_edge_sharpness(&work.context, image.data(), 640, 480, 20, 20, 38, 160,
                                           &sharpness, 192, 32),
              0);
    EXPECT_GE(sharpness, 0);
}

}  // namespace
}  // namespace voq3
