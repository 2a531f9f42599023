// Cropped and masked eye images: exact fixed-point geometry, the label-map steps, and what the
// masked image holds when it cannot be rendered.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "EyeGen.h"
#include "EyeImages.h"
#include "arena.h"
#include "records.h"

namespace {

using namespace voq3;

std::vector<uint8_t> RandomImage(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> image(static_cast<size_t>(w) * h);
    for (auto& p : image) p = static_cast<uint8_t>(rng());
    return image;
}

TEST(CropEyeImage, RadiusHundredCopiesTheCentredRegionAndPadsWith128) {
    const int iw = 64, ih = 48;
    const auto image = RandomImage(iw, ih, 1);
    const int ow = 40, oh = 30;
    std::vector<uint8_t> out(ow * oh);
    // Centred on (50, 30): columns 30..69 and rows 15..44 of the source; columns 63 and up need
    // the last input column or lie outside, rows 47 and up likewise.
    crop_eye_image(image.data(), iw, ih, 50, 30, 100, out.data(), ow, oh);
    for (int i = 0; i < oh; ++i) {
        for (int j = 0; j < ow; ++j) {
            const int x = 50 - ow / 2 + j, y = 30 - oh / 2 + i;
            const int expected = (x >= iw - 1 || y >= ih - 1) ? 128 : image[y * iw + x];
            ASSERT_EQ(out[i * ow + j], expected) << "row " << i << " column " << j;
        }
    }
    // Left and top of the source: negative positions are 128 too.
    crop_eye_image(image.data(), iw, ih, 2, 1, 100, out.data(), ow, oh);
    const auto at = [&](int x, int y) { return out[(y - 1 + oh / 2) * ow + x - 2 + ow / 2]; };
    EXPECT_EQ(at(0, -1), 128);
    EXPECT_EQ(at(-1, 0), 128);
    EXPECT_EQ(at(0, 0), image[0]);
    EXPECT_EQ(at(1, 1), image[iw + 1]);
}

TEST(CropEyeImage, ScalesTheIrisRadiusToHundredPixelsBilinearly) {
    // A horizontal ramp of slope 2: bilinear samples are exact, and the vertical weights cannot
    // hide a swap of the horizontal ones.
    const int iw = 128, ih = 16;
    std::vector<uint8_t> image(iw * ih);
    for (int y = 0; y < ih; ++y)
        for (int x = 0; x < iw; ++x) image[y * iw + x] = static_cast<uint8_t>(2 * x + (y & 1));
    const int ow = 40, oh = 4;
    std::vector<uint8_t> out(ow * oh);

    // r = 50: two output pixels per source pixel; half-way samples are the mean.
    crop_eye_image(image.data(), iw, ih, 60, 8, 50, out.data(), ow, oh);
    // Output row 0 samples source row 7 (odd) exactly: 2x + 1, and the mean 2x + 2 half-way.
    for (int j = 0; j < ow; ++j) EXPECT_EQ(out[j], 2 * (60 - ow / 4) + 1 + j) << j;
    // r = 200: every second source pixel; output row 2 is source row 8 (even).
    crop_eye_image(image.data(), iw, ih, 60, 8, 200, out.data(), ow, oh);
    for (int j = 0; j < ow; ++j) EXPECT_EQ(out[2 * ow + j], 2 * (60 - ow + 2 * j)) << j;
}

TEST(CropEyeImage, ZeroCircleRepeatsTheFirstPixel) {
    const auto image = RandomImage(32, 24, 2);
    std::vector<uint8_t> out(20 * 10, 7);
    crop_eye_image(image.data(), 32, 24, 0, 0, 0, out.data(), 20, 10);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint8_t p) { return p == image[0]; }));
}

// The smoothing carries a strip of 2048 columns at a time: maps within one strip, and maps wider
// than one (no image the engine takes is), whose sums cross from strip to strip.
TEST(BinomialSmooth7, EqualsTheSevenBySevenSumOnEveryImageCell) {
    struct Size {
        int iw, ih;
    };
    for (const Size size : {Size{23, 17}, Size{2043, 4}, Size{2100, 3}, Size{4200, 2}}) {
        SCOPED_TRACE(size.iw);
        const int iw = size.iw, ih = size.ih, mw = iw + 6, mh = ih + 6;
        std::mt19937 rng(3);
        std::vector<uint16_t> cells(mw * mh);
        for (auto& c : cells) c = rng() & 1;
        const std::vector<uint16_t> labels = cells;
        binomial_smooth7(label_map{cells.data(), iw, ih});
        const int b[7] = {1, 6, 15, 20, 15, 6, 1};
        for (int y = 0; y < ih; ++y) {
            for (int x = 0; x < iw; ++x) {
                int sum = 0;
                for (int dy = -3; dy <= 3; ++dy)
                    for (int dx = -3; dx <= 3; ++dx)
                        sum += labels[(y + 3 + dy) * mw + x + 3 + dx] * b[dx + 3] * b[dy + 3];
                ASSERT_EQ(cells[(y + 3) * mw + x + 3], sum) << x << "," << y;
            }
        }
        // A full map gives the full weight.
        std::fill(cells.begin(), cells.end(), 1);
        binomial_smooth7(label_map{cells.data(), iw, ih});
        EXPECT_EQ(cells[3 * mw + 3], 4096);
        EXPECT_EQ(cells[(ih + 2) * mw + iw + 2], 4096);
    }
}

TEST(BlendTowardLevel, WeightsTheImageAgainstTheLevel) {
    const int iw = 3, ih = 1, mw = iw + 6;
    std::vector<uint16_t> cells(mw * (ih + 6), 0);
    cells[3 * mw + 3] = 4096;
    cells[3 * mw + 4] = 2048;
    cells[3 * mw + 5] = 0;
    uint8_t copy[3] = {10, 10, 10};
    blend_toward_level(copy, 200, label_map{cells.data(), iw, ih});
    EXPECT_EQ(copy[0], 10);
    EXPECT_EQ(copy[1], 105);  // (2048 * 10 + 2048 * 200) >> 12
    EXPECT_EQ(copy[2], 200);
}

// The masked image at r = 100, so the crop is the masked copy itself, pixel for pixel.
class MaskedEyeImage : public ::testing::Test {
protected:
    static constexpr int iw = 400, ih = 300, cx = 200, cy = 150, r = 100;
    std::vector<uint8_t> image = std::vector<uint8_t>(iw * ih, 50);
    std::vector<uint8_t> block = std::vector<uint8_t>(iw * ih * 5);
    std::vector<uint8_t> out = std::vector<uint8_t>(iw * ih, 1);
    eyelid_curve none{};

    static eyelid_curve Line(int32_t row) { return {1, row * 32, 0, 0}; }  // row(u) = c0 / 32
    int At(int x, int y) const { return out[y * iw + x]; }
    int32_t Render(const eyelid_curve& upper, const eyelid_curve& lower) {
        Arena* arena = arena_create(block.data(), block.size(), 0);
        return render_masked_eye_image(arena, image.data(), iw, ih, cx, cy, r, upper, lower,
                                       out.data(), iw, ih);
    }
};

TEST_F(MaskedEyeImage, KeepsTheIrisFlattensTheEyeAndTheOutside) {
    ASSERT_EQ(Render(none, none), VOQ3_OK);
    EXPECT_EQ(At(cx, cy), 50);
    EXPECT_EQ(At(cx + 90, cy), 50);
    EXPECT_EQ(At(cx + 115, cy), 200);  // inside the almond (half-width 213 at the centre row)
    EXPECT_EQ(At(cx, cy + 112), 128);  // beyond the almond's tip (107 rows)
    EXPECT_EQ(At(5, 5), 128);
    EXPECT_EQ(At(iw - 1, cy), 128);  // the last column is never sampled
}

TEST_F(MaskedEyeImage, LidsClearTheirSideOfTheEye) {
    struct Case {
        const char* name;
        eyelid_curve upper, lower;
        int above, below;  // expected at (cx, 96) and (cx, 204)
    };
    const Case cases[] = {
        {"both lids", Line(100), Line(200), 128, 128},
        {"absent lids clear nothing", {0, 100 * 32, 0, 0}, {0, 200 * 32, 0, 0}, 50, 50},
        {"upper lid above the map", Line(-100), Line(200), 50, 128},
        {"lower lid below the map", Line(100), Line(1000), 128, 50},
        {"upper lid below the map is ignored, not a full clear", Line(400), none, 50, 50},
    };
    for (const Case& c : cases) {
        std::fill(out.begin(), out.end(), 1);
        ASSERT_EQ(Render(c.upper, c.lower), VOQ3_OK) << c.name;
        EXPECT_EQ(At(cx, 96), c.above) << c.name;
        EXPECT_EQ(At(cx, 204), c.below) << c.name;
        EXPECT_EQ(At(cx, 104), 50) << c.name << ": three rows inside the lid line are untouched";
        EXPECT_EQ(At(cx, 196), 50) << c.name;
    }
}

TEST_F(MaskedEyeImage, CurvedLidFollowsItsParabola) {
    // Vertex near column 200, row 100; about 15 rows lower 40 columns either side.
    const eyelid_curve upper{1, 15405, -31250, 20000};
    ASSERT_GE(eyelid_row(upper, cx - 40) - eyelid_row(upper, cx), 12);
    ASSERT_GE(eyelid_row(upper, cx + 40) - eyelid_row(upper, cx), 12);
    ASSERT_EQ(Render(upper, none), VOQ3_OK);
    for (int x : {cx - 40, cx, cx + 40}) {
        const int lid = eyelid_row(upper, x);
        EXPECT_EQ(At(x, lid - 6), 128) << x;
        EXPECT_EQ(At(x, lid + 6), 50) << x;
    }
}

TEST_F(MaskedEyeImage, RunningOutOfArenaLeavesTheOutputAlone) {
    uint8_t small[4096];
    Arena* arena = arena_create(small, sizeof small, 0);
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(render_masked_eye_image(arena, image.data(), iw, ih, cx, cy, r, none, none,
                                      out.data(), iw, ih),
              VOQ3_E_OUT_OF_MEMORY);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t p) { return p == 1; }));
}

TEST(MaskedEyeImageOwnArena, SharesTheCropGeometry) {
    // Scaled crop (r = 60): well inside the iris the masked copy is the image, so both images
    // agree there, pixel for pixel.
    const int iw = 320, ih = 240, cx = 150, cy = 130, r = 60, ow = 200, oh = 160;
    const auto image = RandomImage(iw, ih, 4);
    std::vector<uint8_t> crop(ow * oh), masked(ow * oh);
    crop_eye_image(image.data(), iw, ih, cx, cy, r, crop.data(), ow, oh);
    render_masked_eye_image_with_own_arena(image.data(), iw, ih, cx, cy, r, eyelid_record{},
                                           masked.data(), ow, oh);
    int compared = 0, differing = 0;
    for (int i = 0; i < oh; ++i) {
        for (int j = 0; j < ow; ++j) {
            const int dx = j - ow / 2, dy = i - oh / 2;
            if (dx * dx + dy * dy < 85 * 85) {
                ++compared;
                differing += crop[i * ow + j] != masked[i * ow + j];
            }
        }
    }
    EXPECT_GT(compared, 20000);
    EXPECT_EQ(differing, 0);
}

TEST(MaskedEyeImageOwnArena, AnImageThatCannotBeRenderedIsFlatGrey) {
    // 10 x 10: the arena over 500 bytes cannot be made. 20 x 20: it can, but the copy and the
    // label map do not fit. Either way the caller gets no stale bytes posing as the masked eye.
    for (int side : {10, 20}) {
        const auto image = RandomImage(side, side, 5);
        std::vector<uint8_t> masked(16 * 12, 9);
        render_masked_eye_image_with_own_arena(image.data(), side, side, side / 2, side / 2, 4,
                                               eyelid_record{}, masked.data(), 16, 12);
        EXPECT_TRUE(std::all_of(masked.begin(), masked.end(), [](uint8_t p) { return p == 128; }))
            << side;
    }
}

// The lid of a synthetic eye as a curve: the parabola through three of its points.
eyelid_curve LidCurve(double (*lidY)(const eyegen::Pose&, double), const eyegen::Pose& pose) {
    const double x0 = pose.centreX - 100, x1 = pose.centreX, x2 = pose.centreX + 100;
    const double y0 = lidY(pose, x0), y1 = lidY(pose, x1), y2 = lidY(pose, x2);
    const double c = ((y2 - y1) / (x2 - x1) - (y1 - y0) / (x1 - x0)) / (x2 - x0);
    const double b = (y1 - y0) / (x1 - x0) - c * (x0 + x1);
    const double a = y0 - b * x0 - c * x0 * x0;
    return {1, static_cast<int32_t>(a * 32), static_cast<int32_t>(b * 8192),
            static_cast<int32_t>(c * (1 << 21))};
}

TEST(MaskedEyeImageOwnArena, SyntheticEye) {
    eyegen::Pose pose;
    pose.centreX = 300;
    pose.centreY = 250;
    const auto image = eyegen::EyeGenerator(7).RenderImage(pose);
    const int cx = 300, cy = 250, r = 105, ow = 320, oh = 240;
    const eyelid_record lids{LidCurve(eyegen::UpperLidY, pose), LidCurve(eyegen::LowerLidY, pose)};
    std::vector<uint8_t> crop(ow * oh), masked(ow * oh);
    crop_eye_image(image.data(), 640, 480, cx, cy, r, crop.data(), ow, oh);
    render_masked_eye_image_with_own_arena(image.data(), 640, 480, cx, cy, r, lids, masked.data(),
                                           ow, oh);
    // Image point (x, y) in the output.
    const auto at = [&](const std::vector<uint8_t>& out, int x, int y) {
        return out[((y - cy) * 100 / r + oh / 2) * ow + (x - cx) * 100 / r + ow / 2];
    };
    EXPECT_EQ(at(masked, cx, cy), at(crop, cx, cy));            // pupil
    EXPECT_EQ(at(masked, cx + 70, cy), at(crop, cx + 70, cy));  // iris
    EXPECT_LT(at(masked, cx, cy), 80);
    EXPECT_EQ(at(masked, cx + r + 30, cy), 200);    // sclera inside the opening
    EXPECT_EQ(at(masked, cx, cy - 95 - 12), 128);   // above the upper lid
    EXPECT_EQ(at(masked, cx, cy + 110 + 12), 128);  // below the lower lid
    EXPECT_EQ(at(masked, cx, cy - 95 + 12), at(crop, cx, cy - 95 + 12));  // iris under the lid
}

}  // namespace
