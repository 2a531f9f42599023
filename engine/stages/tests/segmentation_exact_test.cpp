// The stages that read the circles (eyelids, quality word, eye images) against plain models
// written apart from the engine (EyelidModel.h), bit for bit, on synthetic eyes whose circles
// come from the circle stage's model.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "EyeGen.h"
#include "EyeImages.h"
#include "EyelidModel.h"
#include "Eyelids.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kW = eyegen::kImageWidth;
constexpr int32_t kH = eyegen::kImageHeight;

struct Work : testing::StageArena {
    explicit Work(size_t bytes = 0xF00000) : StageArena(bytes) {}
};

struct Eye {
    Bytes image;
    bool fine;
    model::Circles circles;
};

// Drawn poses with lids low over the iris, high above it and in between.
eyegen::Pose LidPose(uint64_t seed, double upper, double lower, double x, double y) {
    eyegen::Pose pose = eyegen::RandomPose(seed);
    pose.upperLid = upper;
    pose.lowerLid = lower;
    pose.centreX = x;
    pose.centreY = y;
    return pose;
}

const std::vector<Eye>& Eyes() {
    static const std::vector<Eye> eyes = [] {
        std::vector<Eye> all;
        struct Case {
            uint64_t seed;
            double upper, lower, x, y;
        } cases[] = {{3, 70, 85, 320, 240},
                     {5, 88, 100, 300, 250},
                     {8, 60, 70, 340, 230},
                     {12, 110, 120, 310, 245},
                     {21, 75, 60, 330, 220}};
        for (const Case& c : cases) {
            const eyegen::EyeGenerator generator(c.seed);
            const Bytes image =
                generator.RenderImage(LidPose(c.seed * 3, c.upper, c.lower, c.x, c.y));
            for (bool fine : {false, true}) {
                const model::Circles circles = model::LocatePupilAndIris(image, kW, kH, fine);
                if (circles.rc == 0) all.push_back({image, fine, circles});
            }
        }
        return all;
    }();
    return eyes;
}

eyelid_curve ToEngine(const model::Curve& c) {
    return {c.present, c.c0, c.c1, c.c2};
}

void ExpectSameCurve(const eyelid_curve& got, const model::Curve& want) {
    EXPECT_EQ(got.present, want.present);
    EXPECT_EQ(got.constant, want.c0);
    EXPECT_EQ(got.linear, want.c1);
    EXPECT_EQ(got.quadratic, want.c2);
}

TEST(SegmentationExact, EyelidsOfSyntheticEyes) {
    ASSERT_GE(Eyes().size(), 8u);
    Work work;
    int32_t withLids = 0;
    for (size_t e = 0; e < Eyes().size(); ++e) {
        const Eye& eye = Eyes()[e];
        const model::Circles& c = eye.circles;
        SCOPED_TRACE(::testing::Message() << "eye " << e << (eye.fine ? " fine" : " coarse"));
        model::Lids want{};
        const int32_t rc = model::LocateEyelids(eye.image, kW, kH, eye.fine, c.pupilX, c.pupilY,
                                                c.pupilRadius, c.irisRadius, want);
        eyelid_record got{};
        EXPECT_EQ(locate_eyelids(&work.context, eye.image.data(), kW, kH, eye.fine, c.pupilX,
                                 c.pupilY, c.pupilRadius, c.irisRadius, &got),
                  rc);
        ExpectSameCurve(got.upper, want.upper);
        ExpectSameCurve(got.lower, want.lower);
        withLids += want.upper.present + want.lower.present;
    }
    EXPECT_GE(withLids, 8);  // the fixtures must exercise the fits, not only empty records
}

// The same search about circles that are a little off, so that the ring, side and cone filters
// and the plausibility check each decide differently somewhere.
TEST(SegmentationExact, EyelidsAboutShiftedCircles) {
    Work work;
    const Eye& eye = Eyes()[0];
    const model::Circles& c = eye.circles;
    struct Shift {
        int32_t dx, dy, dp, di;
    } shifts[] = {{0, 0, -6, 0}, {0, 0, 6, 0}, {0, 0, 0, -12}, {0, 0, 0, 15},
                  {9, 0, 0, 0},  {0, 9, 0, 0}, {0, -9, 0, 0},  {-9, 6, 4, -6}};
    for (bool fine : {false, true})
        for (const Shift& s : shifts) {
            SCOPED_TRACE(::testing::Message() << s.dx << " " << s.dy << " " << s.dp << " " << s.di
                                              << (fine ? " fine" : " coarse"));
            model::Lids want{};
            const int32_t rc =
                model::LocateEyelids(eye.image, kW, kH, fine, c.pupilX + s.dx, c.pupilY + s.dy,
                                     c.pupilRadius + s.dp, c.irisRadius + s.di, want);
            eyelid_record got{};
            EXPECT_EQ(
                locate_eyelids(&work.context, eye.image.data(), kW, kH, fine, c.pupilX + s.dx,
                               c.pupilY + s.dy, c.pupilRadius + s.dp, c.irisRadius + s.di, &got),
                rc);
            ExpectSameCurve(got.upper, want.upper);
            ExpectSameCurve(got.lower, want.lower);
        }
}

// The thresholds of the lid fit, worked by hand on an upper half holding one row of edge pixels
// (row 20 of a 100 x 80 plane, pupil row 40, iris radius 30): a half is searched when its mean
// and its count are above 40, and fitted when more than 20 pixels lie above the mean. Each case
// lists its pixels as (count, value) runs from column 5 on.
TEST(SegmentationExact, EyelidFitThresholds) {
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> runs;
        bool fitted;
        const char* what;
    } cases[] = {
        {{{30, 30}, {30, 50}}, false, "mean exactly 40"},
        {{{30, 30}, {30, 52}}, true, "mean 41, 30 pixels above it"},
        {{{14, 45}, {26, 80}}, false, "40 pixels"},
        {{{15, 45}, {26, 80}}, true, "41 pixels, 26 above the mean 67"},
        {{{30, 41}, {20, 100}}, false, "20 pixels above the mean 64"},
        {{{29, 41}, {21, 100}}, true, "21 pixels above the mean 65"},
    };
    const int32_t w = 100, h = 80;
    Work work;
    for (const Case& c : cases) {
        model::Plane plane(size_t(w) * h, 0);
        int32_t x = 5;
        for (const auto& [count, value] : c.runs)
            for (int32_t i = 0; i < count; ++i) plane[20 * w + x++] = value;
        model::Plane forModel = plane;
        model::Lids want{};
        ASSERT_EQ(model::FitLids(forModel, w, h, 40, 30, want), 0) << c.what;
        eyelid_record got{};
        ASSERT_EQ(fit_eyelid_parabolas(&work.context, plane.data(), w, h, 40, 30, &got), 0)
            << c.what;
        EXPECT_EQ(got.upper.present, c.fitted ? 1 : 0) << c.what;
        EXPECT_EQ(got.upper.constant, c.fitted ? 20 * 32 : 0) << c.what;
        ExpectSameCurve(got.upper, want.upper);
        EXPECT_EQ(got.lower.present, 0) << c.what;
    }
}

TEST(SegmentationExact, QualityWordOfSyntheticEyes) {
    Work work;
    for (size_t e = 0; e < Eyes().size(); ++e) {
        const Eye& eye = Eyes()[e];
        const model::Circles& c = eye.circles;
        SCOPED_TRACE(::testing::Message() << "eye " << e);
        model::Lids lids{};
        model::LocateEyelids(eye.image, kW, kH, eye.fine, c.pupilX, c.pupilY, c.pupilRadius,
                             c.irisRadius, lids);
        // A saturated patch on the iris in every other eye.
        Bytes image = eye.image;
        if (e % 2 == 1)
            for (int32_t y = c.pupilY + c.pupilRadius + 3; y < c.pupilY + c.pupilRadius + 23; ++y)
                for (int32_t x = c.pupilX - 15; x < c.pupilX + 15; ++x)
                    image[y * kW + x] = uint8_t(245 + x % 10);
        segmentation_record record{};
        record.circle = {c.pupilX, c.pupilY, c.pupilRadius, c.irisX, c.irisY, c.irisRadius};
        record.eyelids = {ToEngine(lids.upper), ToEngine(lids.lower)};
        int32_t rc = 0;
        const uint32_t word = model::QualityWord(image, kW, kH, c.pupilX, c.pupilY, c.pupilRadius,
                                                 c.irisX, c.irisY, c.irisRadius, lids, rc);
        EXPECT_EQ(compute_quality_word(image.data(), kW, kH, &record), rc);
        EXPECT_EQ(record.qualityWord, word);
    }
}

// Worked by hand: an iris of radius 6 at (20, 20) and a pupil of radius 2 moved so that 99 or 100
// pixels stay visible; all of them are saturated (251) but the one at the iris centre (10). No
// lids: both covers 0; occlusion 100 + (-31 / 32) = 100.
TEST(SegmentationExact, QualityWordWorkedByHand) {
    struct Case {
        int32_t pupilX, pupilY;
        uint32_t word;
    } cases[] = {{23, 24, 0x64FF0000u},   // 99 visible: too few for a saturation
                 {20, 25, 0x64630000u}};  // 100 visible, 99 saturated
    Bytes image(40 * 40, 251);
    image[20 * 40 + 20] = 10;
    for (const Case& c : cases) {
        segmentation_record record{};
        record.circle = {c.pupilX, c.pupilY, 2, 20, 20, 6};
        EXPECT_EQ(compute_quality_word(image.data(), 40, 40, &record), 0);
        EXPECT_EQ(record.qualityWord, c.word) << std::hex << c.word;
    }
}

// Both eye images of every eye, with the iris circle scaled to radii from 37 to 230 and placed
// near the borders, at several output sizes (odd ones too).
TEST(SegmentationExact, EyeImagesOfSyntheticEyes) {
    Work work;
    struct Geometry {
        int32_t dx, dy, r, ow, oh;
    } geometries[] = {{0, 0, 0, 640, 480},
                      {0, 0, 37, 201, 151},
                      {0, 0, 100, 640, 480},
                      {-290, -200, 230, 320, 240},
                      {250, 190, 61, 99, 77}};
    for (size_t e = 0; e < Eyes().size(); e += 2) {
        const Eye& eye = Eyes()[e];
        const model::Circles& c = eye.circles;
        model::Lids lids{};
        model::LocateEyelids(eye.image, kW, kH, eye.fine, c.pupilX, c.pupilY, c.pupilRadius,
                             c.irisRadius, lids);
        for (const Geometry& g : geometries) {
            SCOPED_TRACE(::testing::Message() << "eye " << e << " r " << g.r);
            const int32_t cx = c.irisX + g.dx, cy = c.irisY + g.dy;
            const int32_t r = g.r == 0 ? c.irisRadius : g.r;
            Bytes crop(size_t(g.ow) * g.oh, 1);
            crop_eye_image(eye.image.data(), kW, kH, cx, cy, r, crop.data(), g.ow, g.oh);
            EXPECT_EQ(crop, model::Crop(eye.image, kW, kH, cx, cy, r, g.ow, g.oh));
            Bytes masked(size_t(g.ow) * g.oh, 1);
            work.Reset(size_t(kW) * kH * 5);
            ASSERT_EQ(render_masked_eye_image(work.context.arena, eye.image.data(), kW, kH, cx, cy,
                                              r, ToEngine(lids.upper), ToEngine(lids.lower),
                                              masked.data(), g.ow, g.oh),
                      0);
            EXPECT_EQ(masked, model::MaskedCrop(eye.image, kW, kH, cx, cy, r, lids, g.ow, g.oh));
        }
    }
}

// Worked by hand on a 6 x 5 image holding 8 x (6 y + x). With r = 100 the step is 65536 and both
// fractions are 0, so output (i, j) is input (cx - ow / 2 + j, cy - oh / 2 + i); what would need
// the last column (5) or row (4), or lies outside, is 128. With r = 50 the step is half a pixel.
TEST(SegmentationExact, CropWorkedByHand) {
    const int32_t iw = 6, ih = 5;
    Bytes image(size_t(iw) * ih);
    for (int32_t i = 0; i < iw * ih; ++i) image[i] = uint8_t(8 * i);
    Bytes out(16);
    crop_eye_image(image.data(), iw, ih, 4, 3, 100, out.data(), 4, 4);
    EXPECT_EQ(out,
              (Bytes{64, 72, 80, 128, 112, 120, 128, 128, 160, 168, 176, 128, 128, 128, 128, 128}));
    crop_eye_image(image.data(), iw, ih, 0, 0, 100, out.data(), 4, 4);
    EXPECT_EQ(out,
              (Bytes{128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 0, 8, 128, 128, 48, 56}));
    // x = 1 + j / 2: odd columns fall half-way (fraction 128) between two input pixels of row 2.
    Bytes magnified(4);
    crop_eye_image(image.data(), iw, ih, 2, 2, 50, magnified.data(), 4, 1);
    EXPECT_EQ(magnified, (Bytes{104, 108, 112, 116}));
}

}  // namespace
}  // namespace voq3
