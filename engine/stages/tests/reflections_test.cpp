/*
 * Tests for the two reflection stages on small hand-drawn images and one rendered eye.
 * suppress_reflections works in place and returns a level, expected to be 119 in the ordinary
 * cases, 255 when too many spots lie above it, -100 when the arena is short and -99 for a null
 * image. inpaint_reflections paints spot pixels back from their surroundings. On success it hands
 * a mask over in params.mask; the mask covers the image padded by params.pad on every side, and
 * the caller gives it back with arena_free. On failure params.mask is expected to be null and the
 * image unchanged.
 */
#include "Reflections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "EyeGen.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

struct Work : testing::StageArena {
    explicit Work(size_t bytes = 1 << 20) : StageArena(bytes) {}
};

struct Image {
    // Pixels are stored row-major as width x height bytes. operator() does no bounds checking, so
    // every coordinate the tests use must lie inside the image.
    Image(int32_t w, int32_t h, uint8_t fill) : width(w), height(h), pixels(size_t(w) * h, fill) {}
    uint8_t& operator()(int32_t x, int32_t y) { return pixels[size_t(y) * width + x]; }
    int32_t width, height;
    std::vector<uint8_t> pixels;
};

TEST(SuppressReflections, NothingToFill) {
    Work work;
    struct Case {
        int32_t w, h;
        const char* what;
    } cases[] = {{20, 40, "narrower than 21: no pixel has 10 on each side"},
                 {40, 40, "uniform: every D is 0"}};
    for (const Case& c : cases) {
        Image image(c.w, c.h, 90);
        image(5, 5) = 250;  // outside the response range of the large image too
        // This copy of the pixels proves the call wrote nothing.
        const auto before = image.pixels;
        // 119 is expected even when no pixel is filled, so the return value alone does not show
        // whether any work was done.
        EXPECT_EQ(suppress_reflections(&work.context, image.pixels.data(), c.w, c.h), 119)
            << c.what;
        EXPECT_EQ(image.pixels, before) << c.what;
    }
}

TEST(SuppressReflections, FillsSpotsNotLinesAndAveragesDimNeighbours) {
    Work work;
    Image image(60, 40, 40);
    image(20, 20) = 250;  // D = 2100 everywhere, response 255, fill 40
    image(21, 20) = 100;  // a neighbour above the fill value whose own response is low
    image(40, 20) = 250;  // lone spot: its neighbours equal the fill value and stay
    // A full-height bright column; the expectations below require it to survive untouched.
    for (int32_t y = 0; y < 40; ++y) image(45, y) = 200;  // a line: response 0
    ASSERT_EQ(suppress_reflections(&work.context, image.pixels.data(), 60, 40), 119);
    EXPECT_EQ(image(20, 20), 40);
    // This pixel is neither set to the fill value nor kept. It is averaged with the fill: (100 +
    // 40) >> 1 = 70.
    EXPECT_EQ(image(21, 20), (100 + 40) >> 1);
    EXPECT_EQ(image(40, 20), 40);
    for (int32_t y = 0; y < 40; ++y) EXPECT_EQ(image(45, y), 200);
    // Everything left of the column, including both spots, must end at the background 40.
    for (int32_t y = 0; y < 40; ++y) {
        for (int32_t x = 0; x < 45; ++x) {
            if (x == 21 && y == 20) continue;
            EXPECT_EQ(image(x, y), 40) << x << "," << y;
        }
    }
}

TEST(SuppressReflections, AtMostAHundredSpotsAboveTheLevel) {
    // 100 spots all above the level are filled; a 101st lifts the level to 255, above which no
    // response can lie, so none is.
    for (const int32_t spots : {100, 101}) {
        Work work;
        // A 13 x 8 grid of 21-pixel cells. Each spot sits 10 pixels into its cell, so it has 10
        // clear pixels on every side and no neighbours from other cells within reach. 101 spots
        // use 7 full rows plus 10 cells of the 8th row.
        Image image(13 * 21, 8 * 21, 40);
        for (int32_t s = 0; s < spots; ++s) image(10 + (s % 13) * 21, 10 + (s / 13) * 21) = 250;
        const int32_t level =
            suppress_reflections(&work.context, image.pixels.data(), image.width, image.height);
        int32_t left = 0;
        // Counts the spots still at 250: none after 100 spots, all 101 after 101.
        for (uint8_t v : image.pixels) left += v == 250;
        SCOPED_TRACE(spots);
        EXPECT_EQ(level, spots == 100 ? 119 : 255);
        EXPECT_EQ(left, spots == 100 ? 0 : 101);
    }
}

TEST(SuppressReflections, NoRoomLeavesImageUnchanged) {
    // 4096 bytes is too small for the stage's buffers. The first call shows a shortage leaves the
    // image as it was; the second shows a null image gives -99.
    Work work(4096);
    Image image(60, 60, 40);
    image(30, 30) = 250;
    const auto before = image.pixels;
    EXPECT_EQ(suppress_reflections(&work.context, image.pixels.data(), 60, 60), -100);
    EXPECT_EQ(image.pixels, before);
    EXPECT_EQ(suppress_reflections(&work.context, nullptr, 60, 60), -99);
}

TEST(InpaintReflections, SpotInsideIsPaintedBackAndMaskHandedOver) {
    Work work;
    Image image(40, 40, 60);
    for (int32_t y = 18; y <= 20; ++y)
        for (int32_t x = 18; x <= 20; ++x) image(x, y) = 230;
    // Only the first field is named in these tests (params.pad); the third is the mask pointer the
    // call fills in.
    inpaint_params params{30, 4, nullptr};
    ASSERT_EQ(inpaint_reflections(&work.context, image.pixels.data(), 40, 40, &params), 0);
    ASSERT_NE(params.mask, nullptr);
    // The padded mask is 40 + 2 x 30 = 100 bytes wide, so image (x, y) sits at mask row y + 30,
    // column x + 30.
    const int32_t pw = 40 + 60;
    auto mask = [&](int32_t x, int32_t y) { return params.mask[size_t(y + 30) * pw + x + 30]; };
    EXPECT_EQ(mask(19, 19), 255);
    EXPECT_EQ(mask(18, 18), 255);
    EXPECT_EQ(mask(17, 19), 254);  // grown edge: a neighbour differs by 170
    EXPECT_EQ(mask(16, 19), 0);    // its neighbours are all 60
    EXPECT_EQ(mask(17, 17), 0);    // diagonal to the corner: no 4-neighbour differs
    // After the call the whole 3 x 3 spot must be back at the background 60.
    EXPECT_EQ(image.pixels, std::vector<uint8_t>(40 * 40, 60));
    arena_free(work.context.arena, params.mask);
}

TEST(InpaintReflections, SpotAtTheBorderUsesReplicatedPixels) {
    Work work;
    Image image(30, 30, 50);
    for (int32_t y = 10; y <= 12; ++y)
        for (int32_t x = 0; x <= 2; ++x) image(x, y) = 250;
    inpaint_params params{30, 4, nullptr};
    ASSERT_EQ(inpaint_reflections(&work.context, image.pixels.data(), 30, 30, &params), 0);
    // (0, 11): left, the pad copy of the spot (250) at distance 1; right, the first clear pixel
    // (50) at 4; up and down, 50 at 3. ((50 + 50) / 2 + (4 x 250 + 50) / 5) / 2.
    EXPECT_EQ(image(0, 11), (50 + 210) / 2);
    // (2, 11): left 250 at 3, right 50 at 2, vertical 50.
    EXPECT_EQ(image(2, 11), (50 + (2 * 250 + 3 * 50) / 5) / 2);
    EXPECT_EQ(image(5, 11), 50);
    arena_free(work.context.arena, params.mask);
}

TEST(InpaintReflections, FlatImageKeepsMaskClear) {
    Work work;
    Image image(12, 9, 77);
    inpaint_params params{30, 4, nullptr};
    ASSERT_EQ(inpaint_reflections(&work.context, image.pixels.data(), 12, 9, &params), 0);
    // The padded plane holds (12 + 60) x (9 + 60) = 72 x 69 bytes, and every one of them must be
    // 0.
    for (size_t i = 0; i < size_t(72) * 69; ++i) ASSERT_EQ(params.mask[i], 0) << i;
    EXPECT_EQ(image.pixels, std::vector<uint8_t>(12 * 9, 77));
}

TEST(InpaintReflections, GrowthAsWideAsThePadStaysInside) {
    Work work;
    Image image(5, 5, 20);
    image(0, 0) = 250;
    inpaint_params params{2, 9, nullptr};
    ASSERT_EQ(inpaint_reflections(&work.context, image.pixels.data(), 5, 5, &params), 0);
    // A pad of 2 makes the mask 5 + 4 = 9 bytes wide, so index 2 x 9 + 2 is image pixel (0, 0).
    EXPECT_EQ(params.mask[2 * 9 + 2], 255);
    EXPECT_LT(image(0, 0), 250);
}

TEST(InpaintReflections, FailuresLeaveNoMask) {
    Image image(100, 100, 60);
    image(50, 50) = 250;
    const auto before = image.pixels;
    {
        Work work;
        // The mask field starts as a non-null pointer so the check below proves a pad of 0 resets
        // it to null; a null image with a valid pad fails with -99 as well.
        inpaint_params params{0, 4, reinterpret_cast<uint8_t*>(&params)};
        EXPECT_EQ(inpaint_reflections(&work.context, image.pixels.data(), 100, 100, &params), -99);
        EXPECT_EQ(params.mask, nullptr);
        params.pad = 30;
        EXPECT_EQ(inpaint_reflections(&work.context, nullptr, 100, 100, &params), -99);
    }
    for (const size_t room : {size_t(4096), size_t(30000)}) {  // no mask; mask but no copy
        Work work(room);
        inpaint_params params{30, 4, nullptr};
        EXPECT_EQ(inpaint_reflections(&work.context, image.pixels.data(), 100, 100, &params), -100);
        EXPECT_EQ(params.mask, nullptr);
        EXPECT_EQ(image.pixels, before);
        // Whatever was taken went back.
        EXPECT_NE(arena_alloc(work.context.arena, room - 2048), nullptr);
    }
}

}  // namespace
}  // namespace voq3

namespace voq3 {
namespace {

TEST(SuppressReflections, SyntheticEyeLosesItsPupilReflection) {
    // The subsampled image of the fine mode, as the localisation makes it.
    eyegen::Pose pose;
    // One reflection offset (-10, -8) from the eye centre; brightestNearSpot looks at the same
    // offset.
    pose.reflections = {{-10, -8, 4.5}};
    const std::vector<uint8_t> image = eyegen::EyeGenerator(3).RenderImage(pose);
    const int32_t sw = eyegen::kImageWidth / 2, sh = eyegen::kImageHeight / 2;
    std::vector<uint8_t> small(size_t(sw) * sh);
    for (int32_t y = 0; y < sh; ++y)
        for (int32_t x = 0; x < sw; ++x)
            small[size_t(y) * sw + x] = image[size_t(y * 2 + 1) * eyegen::kImageWidth + x * 2 + 1];
    auto brightestNearSpot = [&] {
        int32_t brightest = 0;
        // The spot's position at half scale, searched over a 9 x 9 window around it.
        const int32_t sx = int32_t(pose.centreX - 10) / 2, sy = int32_t(pose.centreY - 8) / 2;
        for (int32_t y = sy - 4; y <= sy + 4; ++y)
            for (int32_t x = sx - 4; x <= sx + 4; ++x)
                brightest = std::max<int32_t>(brightest, small[size_t(y) * sw + x]);
        return brightest;
    };
    // This precondition shows the rendered reflection is bright at half scale, so the drop checked
    // below is a real change.
    ASSERT_GT(brightestNearSpot(), 200);
    Work work;
    const int32_t level = suppress_reflections(&work.context, small.data(), sw, sh);
    EXPECT_GE(level, 119);
    EXPECT_LT(brightestNearSpot(), 100);
}

}  // namespace
}  // namespace voq3
