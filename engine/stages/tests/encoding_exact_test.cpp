// Normalisation and encoding against a plain model written apart from the engine
// (EncoderModel.h, with the filter bank typed in by hand), bit for bit: the iris
// code and mask of synthetic eyes, the filter bank on its own, and the encoder on crafted
// normalised images.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "EncoderModel.h"
#include "EyeGen.h"
#include "IrisEncoder.h"
#include "Normalisation.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kW = eyegen::kImageWidth;
constexpr int32_t kH = eyegen::kImageHeight;

struct Work : testing::StageArena {
    explicit Work(size_t bytes = 0xF00000) : StageArena(bytes) {}
};

eyelid_curve ToEngine(const model::Curve& c) {
    return {c.present, c.c0, c.c1, c.c2};
}

eyegen::Pose Placed(uint64_t seed, double x, double y, double upper) {
    eyegen::Pose pose = eyegen::RandomPose(seed);
    pose.centreX = x;
    pose.centreY = y;
    pose.upperLid = upper;
    return pose;
}

// Codes of synthetic eyes, with the circles and lids of the earlier stages' models; some eyes sit
// near a border, so that the unwrap meets the image's edge, and one circle is moved by hand to
// pass the last columns.
TEST(EncodingExact, IrisCodesOfSyntheticEyes) {
    struct Case {
        uint64_t seed;
        double x, y, upper;
        bool fine;
        int32_t shiftX;
    } cases[] = {{2, 320, 240, 80, true, 0},  {4, 300, 250, 65, false, 0},
                 {6, 110, 120, 90, true, 0},  {7, 540, 380, 70, false, 0},
                 {10, 330, 230, 95, true, 0}, {11, 560, 240, 85, true, 12}};
    Work work;
    int32_t coded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed);
        const Bytes image =
            eyegen::EyeGenerator(c.seed).RenderImage(Placed(c.seed * 5, c.x, c.y, c.upper));
        model::Circles circles = model::LocatePupilAndIris(image, kW, kH, c.fine);
        ASSERT_EQ(circles.rc, 0);
        circles.pupilX += c.shiftX;
        circles.irisX += c.shiftX;
        model::Lids lids{};
        ASSERT_EQ(model::LocateEyelids(image, kW, kH, c.fine, circles.pupilX, circles.pupilY,
                                       circles.pupilRadius, circles.irisRadius, lids),
                  0);
        std::vector<uint8_t> want;
        const int32_t rc = model::NormaliseAndEncode(image, kW, kH, circles, lids, want);
        segmentation_record record{};
        record.circle = {circles.pupilX, circles.pupilY, circles.pupilRadius,
                         circles.irisX,  circles.irisY,  circles.irisRadius};
        record.eyelids = {ToEngine(lids.upper), ToEngine(lids.lower)};
        std::vector<uint8_t> code(kCodeBufferSize, 0);
        EXPECT_EQ(normalise_and_encode(&work.context, image.data(), kW, kH, &record, code.data()),
                  rc);
        EXPECT_EQ(std::vector<uint8_t>(code.begin(), code.begin() + 1408), want);
        coded += rc == 1408;
    }
    EXPECT_EQ(coded, 6);
}

// Each filter's sign bits and the zero-response mask on a random normalised image with flat
// patches (where responses come out exactly 0): a single wrong weight changes bits here.
TEST(EncodingExact, FilterBankOnItsOwn) {
    std::mt19937 random(11);
    model::Rows image(50, std::vector<int32_t>(256));
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 256; ++x) image[y][x] = int32_t(random() % 256);
    for (int32_t y = 20; y < 45; ++y)
        for (int32_t x = 100; x < 160; ++x) image[y][x] = 77;
    std::vector<uint8_t> padded(50 * kPaddedStride);
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < kPaddedStride; ++x)
            padded[y * kPaddedStride + x] = uint8_t(image[y][(x - 15 + 256) % 256]);
    std::vector<uint8_t> want(1408, 0);
    std::fill(want.begin() + 1280, want.end(), 0xFF);
    model::ApplyFilterBank(image, want);
    // The plain form too, which builds without SSE2 run.
    for (FilterForm form : {FilterForm::kBest, FilterForm::kPlain}) {
        SCOPED_TRACE(form == FilterForm::kBest ? "best form" : "plain form");
        std::vector<uint8_t> code(kCodeBufferSize, 0);
        std::memset(code.data() + 1280, 0xFF, 128);
        Work work;
        apply_filter_bank(&work.context, padded.data(), kPaddedStride, code.data(), form);
        for (int32_t f = 0; f < 11; ++f)
            EXPECT_EQ(std::vector<uint8_t>(code.begin() + 128 * f, code.begin() + 128 * (f + 1)),
                      std::vector<uint8_t>(want.begin() + 128 * f, want.begin() + 128 * (f + 1)))
                << (f < 10 ? "code block " : "mask block ") << f;
    }
}

// Plane fits whose Dx (or, transposed, Dy) lies on the rounding edge of Sx^2 / n: a ramp of
// 40 + 3 x / 11 with an invalid block above left of the centre and two invalid pixels in row 130
// gives Sx = 15305 over n = 13387 and Sxx - rq(Sx^2) = 14811135, one short of 226 x 65536: the
// quotient without its rounding would give Dx = 226 and a slope of 17866 for 17945.
TEST(EncodingExact, PlaneFitOnTheRoundingEdgeOfItsDivisor) {
    const int32_t w = 160, h = 160;
    for (bool transposed : {false, true}) {
        SCOPED_TRACE(transposed ? "transposed" : "as drawn");
        Bytes image(size_t(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int32_t u = transposed ? y : x, v = transposed ? x : y;
                image[y * w + x] = uint8_t(40 + 3 * u / 11);
                if ((u < 37 && v < 42) || (v == 130 && (u == 73 || u == 82)))
                    image[y * w + x] = 255;
            }
        Bytes want = image;
        ASSERT_EQ(model::FlattenIllumination(want, w, h, 80, 80, 60), 0);
        Work work;
        row_image rows = alloc_row_image(&work.context, w, h);
        for (int32_t y = 0; y < h; ++y) std::memcpy(rows[y], image.data() + y * w, w);
        ASSERT_EQ(flatten_illumination(rows, w, h, 80, 80, 60), 0);
        for (int32_t y = 0; y < h; ++y)
            ASSERT_EQ(Bytes(rows[y], rows[y] + w),
                      Bytes(want.begin() + y * w, want.begin() + (y + 1) * w))
                << "row " << y;
    }
}

// The encoder on normalised images made by hand: texture with invalid runs, a smooth ramp, and the
// flat cases that make no code.
TEST(EncodingExact, EncoderOnCraftedNormalisedImages) {
    std::mt19937 random(5);
    auto make = [&](int32_t kind) {
        model::Rows image(50, std::vector<int32_t>(256));
        for (int32_t y = 0; y < 50; ++y)
            for (int32_t x = 0; x < 256; ++x) {
                switch (kind) {
                    case 0:
                        image[y][x] = int32_t(60 + random() % 120);
                        break;
                    case 1:
                        image[y][x] = (x * 3 + y * 5) % 250;
                        break;
                    case 2:
                        image[y][x] = 255;
                        break;
                    default:
                        image[y][x] = 90;
                        break;
                }
                if (kind < 2 && ((x > 30 && x < 70 && y < 12) || (y > 44 && x % 50 < 9)))
                    image[y][x] = 255;
            }
        return image;
    };
    Work work;
    for (int32_t kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(kind);
        const model::Rows image = make(kind);
        std::vector<uint8_t> want;
        const int32_t rc = model::Encode(image, want);
        row_image rows = alloc_row_image(&work.context, 256, 50);
        ASSERT_NE(rows, nullptr);
        for (int32_t y = 0; y < 50; ++y)
            for (int32_t x = 0; x < 256; ++x) rows[y][x] = uint8_t(image[y][x]);
        std::vector<uint8_t> code(kCodeBufferSize, 0xA5);
        EXPECT_EQ(encode_iris_code(&work.context, rows, 256, 50, code.data()), rc);
        arena_free(work.context.arena, rows);
        if (rc == 1408)
            EXPECT_EQ(std::vector<uint8_t>(code.begin(), code.begin() + 1408), want);
        else
            EXPECT_EQ(std::vector<uint8_t>(code.begin() + 1280, code.begin() + 1408),
                      std::vector<uint8_t>(want.begin() + 1280, want.end()));
    }
}

// The encoder's smoothing-and-stretch and local-contrast steps on their own, pixel by pixel, on a
// texture with invalid runs (saturated gains and clamped outputs included).
TEST(EncodingExact, StretchAndContrastSteps) {
    std::mt19937 random(9);
    model::Rows image(50, std::vector<int32_t>(256));
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 256; ++x) {
            image[y][x] = int32_t(40 + (x * 7 + y * 3) % 90 + random() % 60);
            if ((x > 200 && x < 215) || (y == 3 && x < 40)) image[y][x] = 255;
        }
    Work work;
    row_image rows = alloc_row_image(&work.context, 256, 50);
    ASSERT_NE(rows, nullptr);
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 256; ++x) rows[y][x] = uint8_t(image[y][x]);
    auto same = [&](const char* step) {
        for (int32_t y = 0; y < 50; ++y)
            for (int32_t x = 0; x < 256; ++x)
                ASSERT_EQ(rows[y][x], image[y][x]) << step << " at " << x << "," << y;
    };
    model::SmoothAndStretch(image);
    smooth_and_stretch(&work.context, rows, 256, 50, 5, 5);
    same("stretch");
    EXPECT_EQ(enhance_local_contrast(&work.context, rows, 256, 50, 8),
              model::EnhanceLocalContrast(image));
    same("contrast");

    // The contrast step alone on a bright ground with a small dark patch holding one brighter
    // pixel: its gain saturates at 512 while its equalised level stays low, so nothing clamps.
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 256; ++x) {
            const bool patch = y >= 10 && y < 27 && x >= 100 && x < 117;
            image[y][x] = patch ? 20 : 200 + (x + y) % 3;
            rows[y][x] = uint8_t(image[y][x]);
        }
    image[18][108] = rows[18][108] = 60;
    EXPECT_EQ(enhance_local_contrast(&work.context, rows, 256, 50, 8),
              model::EnhanceLocalContrast(image));
    same("contrast alone");
    arena_free(work.context.arena, rows);
}

// The three steps before the encoder on an image built to meet their boundaries: a pupil of
// radius 10 (9 is refused), pixels at 240 and 241, lids crossing the work box and one beyond it,
// and a brightness ramp for the plane fit.
TEST(EncodingExact, MaskPlaneAndUnwrapSteps) {
    const int32_t w = 160, h = 120;
    Bytes image(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            image[y * w + x] = uint8_t(40 + x / 2 + y / 3 + (x * y) % 7);
    image[60 * w + 100] = 240;
    image[62 * w + 100] = 241;
    struct Case {
        int32_t pupil, iris, cx, cy;
        model::Curve upper, lower;
        int32_t plane = 0;  // the plane fit's result, worked by hand for the last three
    } cases[] = {
        {10, 45, 80, 60, {1, 25 * 32, 0, 0}, {1, 98 * 32, 8192 / 8, 0}},
        {9, 45, 80, 60, {}, {}},
        {12, 12, 80, 60, {}, {}},
        {11, 50, 30, 25, {1, -5 * 32, 0, 0}, {1, 200 * 32, 0, 0}},
        {14, 58, 120, 90, {1, 40 * 32, -8192 / 4, 20000}, {}},
        {12, 17, 80, 60, {}, {}, -1},  // 416 valid pixels, fewer than 1000: no plane
        {20, 37, 80, 60, {}, {}, -1},  // column spread (Sxx - Sx^2 / n) >> 16 of 19: no plane
        {19, 37, 80, 60, {}, {}, 0},   // spread of 20: the plane is applied
        {50, 56, 40, 60, {}, {}, -1},  // row spread 37 but column spread 19 (a clipped box)
        {66, 71, 56, 60, {}, {}, -1},  // spreads 30 and 23 but only 916 valid pixels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.pupil << " " << c.iris << " at " << c.cx << "," << c.cy);
        const model::Circles circles{0, c.cx, c.cy, c.pupil, c.cx, c.cy, c.iris};
        const model::Lids lids{c.upper, c.lower};
        Bytes want = image;
        const int32_t rc = model::MaskIrisRegion(want, w, h, circles, lids);
        Work work;
        row_image rows = alloc_row_image(&work.context, w, h);
        for (int32_t y = 0; y < h; ++y) std::memcpy(rows[y], image.data() + y * w, w);
        segmentation_record record{};
        record.circle = {c.cx, c.cy, c.pupil, c.cx, c.cy, c.iris};
        record.eyelids = {ToEngine(c.upper), ToEngine(c.lower)};
        ASSERT_EQ(mask_iris_region(&record, h, w, rows), rc);
        if (rc < 0) continue;
        auto same = [&](const Bytes& expected, const char* step) {
            for (int32_t y = 0; y < h; ++y)
                ASSERT_EQ(Bytes(rows[y], rows[y] + w),
                          Bytes(expected.begin() + y * w, expected.begin() + (y + 1) * w))
                    << step << " row " << y;
        };
        same(want, "mask");
        const int32_t flat = model::FlattenIllumination(want, w, h, c.cx, c.cy, c.iris);
        EXPECT_EQ(flat, c.plane);
        EXPECT_EQ(flatten_illumination(rows, w, h, c.cx, c.cy, c.iris), flat);
        same(want, "plane");
        const model::Rows unwrapped = model::Unwrap(want, w, h, c.cx, c.cy, c.pupil, c.iris);
        row_image out = alloc_row_image(&work.context, 256, 50);
        ASSERT_EQ(unwrap_iris(rows, w, h, c.cx, c.cy, c.pupil, c.iris, out, 256, 50), 0);
        for (int32_t y = 0; y < 50; ++y)
            for (int32_t a = 0; a < 256; ++a)
                ASSERT_EQ(out[y][a], unwrapped[y][a]) << "unwrap " << y << "," << a;
    }
}

}  // namespace
}  // namespace voq3
