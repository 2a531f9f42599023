// Glint, pupil-edge sharpness and pupil-region verification against plain models written apart
// from the engine (MeasuresModel.h), bit for bit, on synthetic eyes and crafted images.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "EyeGen.h"
#include "Glint.h"
#include "MeasuresModel.h"
#include "PupilRegion.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kW = eyegen::kImageWidth;
constexpr int32_t kH = eyegen::kImageHeight;

struct Work : testing::StageArena {
    explicit Work(size_t bytes = 1 << 20) : StageArena(bytes) {}
};

struct Eye {
    Bytes image;
    model::Circles circles;
};

const std::vector<Eye>& Eyes() {
    static const std::vector<Eye> eyes = [] {
        std::vector<Eye> all;
        for (uint64_t seed : {1, 4, 9, 13, 17, 22}) {
            eyegen::Pose pose = eyegen::RandomPose(seed * 13);
            pose.reflections.push_back({pose.pupilRadius + 15, 4, 5});  // a glint on the iris too
            Eye eye{eyegen::EyeGenerator(seed).RenderImage(pose), {}};
            eye.circles = model::LocatePupilAndIris(eye.image, kW, kH, seed % 2 == 0);
            if (eye.circles.rc == 0) all.push_back(eye);
        }
        return all;
    }();
    return eyes;
}

void ExpectSameGlint(const glint_record& got, const model::Glint& want) {
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.step, want.step);
    EXPECT_EQ(got.strength, want.strength);
}

TEST(MeasuresExact, GlintsOfSyntheticEyes) {
    ASSERT_GE(Eyes().size(), 5u);
    Work work;
    int32_t found = 0;
    for (size_t e = 0; e < Eyes().size(); ++e) {
        SCOPED_TRACE(e);
        glint_record got{-1, -1, -1, 0};
        ASSERT_EQ(find_glint(&work.context, Eyes()[e].image.data(), kW, kH, kW, &got), 0);
        const model::Glint want = model::FindGlint(Eyes()[e].image, kW, kH);
        ExpectSameGlint(got, want);
        found += want.x >= 0;
    }
    EXPECT_GE(found, 3);
}

// Saturated squares with rims of different heights, near the centre (four-fold weight) and away
// from it, at the edge of the searched grid, and with a bright corner 20 pixels away.
TEST(MeasuresExact, GlintsOfCraftedSpots) {
    struct Spot {
        int32_t x, y, size;
        uint8_t top, rim;
        int32_t rimWidth = 6;
        bool band = false;  // across the whole width
    };
    const std::vector<std::vector<Spot>> images = {
        {{320, 240, 9, 255, 120}},
        {{320, 240, 9, 251, 40}},  // never reaches 252
        {{320, 240, 9, 252, 172}},
        {{320, 240, 9, 252, 171}, {100, 100, 9, 255, 60}},
        {{93, 94, 6, 255, 50}, {546, 386, 6, 255, 50}},  // on and just off the grid's edge
        {{200, 300, 8, 255, 90}, {220, 320, 3, 253, 90}},
        // A band across the image with a rim 12 wide: every grid point that sees it without a
        // bright corner has one neighbour in it and the opposite one on the rim, a rise of
        // exactly 80 (m = 6400, ignored) or of 81 (a glint).
        {{320, 240, 9, 252, 172, 12, true}},
        {{320, 240, 9, 252, 171, 12, true}},
    };
    Work work;
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes image(size_t(kW) * kH, 100);
        for (const Spot& s : images[i]) {
            const int32_t reach = s.size + s.rimWidth;
            for (int32_t y = s.y - reach; y <= s.y + reach; ++y)
                for (int32_t x = s.band ? 0 : s.x - reach; x <= (s.band ? kW - 1 : s.x + reach);
                     ++x) {
                    const bool inside =
                        std::abs(y - s.y) <= s.size && (s.band || std::abs(x - s.x) <= s.size);
                    image[size_t(y) * kW + x] = inside ? s.top : s.rim;
                }
        }
        glint_record got{-1, -1, -1, 0};
        ASSERT_EQ(find_glint(&work.context, image.data(), kW, kH, kW, &got), 0);
        const model::Glint want = model::FindGlint(image, kW, kH);
        ExpectSameGlint(got, want);
        if (i == 6) {
            EXPECT_EQ(want.x, -1);  // nothing qualifies: the record keeps its preset
        }
        if (i == 7) {
            EXPECT_GE(want.x, 0);
        }
    }
}

// A portrait image (480 x 640) reaches grid rows 45 and 52 from the middle one: the first still
// gets the fourfold weight of the centre, the second not.
TEST(MeasuresExact, GlintsOfAPortraitImage) {
    const int32_t w = 480, h = 640;
    Work work;
    for (int32_t row : {500, 528}) {
        Bytes image(size_t(w) * h, 90);
        for (int32_t y = row - 20; y <= row + 20; ++y)
            for (int32_t x = 220; x <= 260; ++x)
                image[size_t(y) * w + x] =
                    std::abs(y - row) <= 9 && std::abs(x - 240) <= 9 ? 255 : 120;
        glint_record got{-1, -1, -1, 0};
        ASSERT_EQ(find_glint(&work.context, image.data(), w, h, w, &got), 0);
        const model::Glint want = model::FindGlint(image, w, h);
        ExpectSameGlint(got, want);
        EXPECT_GE(want.x, 0) << row;
    }
}

TEST(MeasuresExact, SharpnessOfSyntheticEyes) {
    Work work;
    int32_t nonZero = 0;
    for (size_t e = 0; e < Eyes().size(); ++e) {
        const model::Circles& c = Eyes()[e].circles;
        for (int32_t angle : {0, 37, 100, 201, 300}) {
            SCOPED_TRACE(::testing::Message() << "eye " << e << " angle " << angle);
            int32_t got = -1;
            EXPECT_EQ(measure_pupil_edge_sharpness(&work.context, Eyes()[e].image.data(), kW, kH,
                                                   c.pupilX, c.pupilY, c.pupilRadius, angle, &got,
                                                   192, 32),
                      0);
            const int32_t want =
                model::Sharpness(Eyes()[e].image, kW, kH, c.pupilX, c.pupilY, c.pupilRadius, angle);
            EXPECT_EQ(got, want);
            nonZero += want != 0;
        }
    }
    EXPECT_GE(nonZero, 10);
}

// A disc 6 pixels in radius whose boundary is a ramp: with a few windows darkened so that they
// show no rise, the 31-window rule decides.
TEST(MeasuresExact, SharpnessOfCraftedRamps) {
    Work work;
    for (int32_t flatWindows : {0, 1, 2}) {
        Bytes image(size_t(kW) * kH);
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const double d = std::hypot(x - 320, y - 240);
                image[size_t(y) * kW + x] =
                    uint8_t(std::clamp(30 + (d - 25) * 9 + (x % 3), 30.0, 220.0));
                // Flat wedges: angles around the first windows of the strip.
                const double a = std::atan2(y - 240, x - 320) * 128 / M_PI;
                for (int32_t k = 0; k < flatWindows; ++k)
                    if (std::abs(a - (-96 + 6 * k + 2)) < 3) image[size_t(y) * kW + x] = 90;
            }
        int32_t got = -1;
        ASSERT_EQ(measure_pupil_edge_sharpness(&work.context, image.data(), kW, kH, 320, 240, 25, 0,
                                               &got, 192, 32),
                  0);
        EXPECT_EQ(got, model::Sharpness(image, kW, kH, 320, 240, 25, 0)) << flatWindows;
    }
}

// About the pupil centre and about points moved off it along the row, so that the pupil's dark
// region reaches the rim or misses the sampled half-disc.
TEST(MeasuresExact, PupilRegionOfSyntheticEyes) {
    Work work;
    int32_t passed = 0, refused = 0;
    for (size_t e = 0; e < Eyes().size(); ++e) {
        const model::Circles& c = Eyes()[e].circles;
        for (int32_t dx : {0, 7, -20, 45, -70}) {
            SCOPED_TRACE(::testing::Message() << "eye " << e << " shifted " << dx);
            const int32_t want = model::VerifyPupilRegion(Eyes()[e].image, kW, kH, c.pupilX + dx,
                                                          c.pupilY, c.irisRadius);
            EXPECT_EQ(verify_pupil_region(&work.context, Eyes()[e].image.data(), kW, kH,
                                          c.pupilX + dx, c.pupilY, c.irisRadius),
                      want);
            passed += want == 0;
            refused += want == -54;
        }
    }
    EXPECT_GE(passed, 10);
    EXPECT_GE(refused, 1);
}

// Dark discs of several radii on a lightly textured ground, dark bands in the lower half from a
// given distance out to the rim, and plain images: inner and rim regions at and around the
// two-step rule.
TEST(MeasuresExact, PupilRegionOfCraftedDiscs) {
    Work work;
    std::mt19937 random(2);
    struct Case {
        int32_t w, h, radius, band, irisRadius;
        uint8_t ground;
    } cases[] = {
        {200, 200, 12, 0, 100, 150},  {200, 200, 30, 0, 100, 150}, {200, 200, 90, 0, 100, 150},
        {200, 200, 20, 60, 100, 150}, {200, 200, 0, 60, 100, 150}, {200, 200, 9, 10, 100, 150},
        {200, 200, 3, 8, 100, 150},   {200, 200, 3, 12, 100, 150}, {200, 200, 40, 44, 100, 150},
        {200, 200, 0, 0, 100, 0},     {90, 60, 15, 0, 80, 140}};
    int32_t passed = 0, refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.radius << " " << c.band << " " << c.irisRadius);
        Bytes image(size_t(c.w) * c.h);
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x) {
                const double d = std::hypot(x - c.w / 2, y - c.h / 2);
                uint8_t v = c.ground == 0 ? 0 : uint8_t(c.ground + random() % 6);
                if (d < c.radius) v = uint8_t(20 + random() % 8);
                if (c.band > 0 && d >= c.band && y > c.h / 2) v = 25;
                image[size_t(y) * c.w + x] = v;
            }
        const int32_t want =
            model::VerifyPupilRegion(image, c.w, c.h, c.w / 2, c.h / 2, c.irisRadius);
        EXPECT_EQ(verify_pupil_region(&work.context, image.data(), c.w, c.h, c.w / 2, c.h / 2,
                                      c.irisRadius),
                  want);
        passed += want == 0;
        refused += want == -54;
    }
    EXPECT_GE(passed, 3);
    EXPECT_GE(refused, 1);
}

// The threshold alone, on histograms of 672 samples: two populations at several distances, a
// spread just under and at 16 levels, and a single level.
TEST(MeasuresExact, HistogramThreshold) {
    struct Population {
        int32_t level, count;
    };
    const std::vector<std::vector<Population>> cases = {
        {{30, 200}, {150, 472}},
        {{30, 400}, {80, 272}},
        {{10, 100}, {60, 100}, {200, 472}},
        {{100, 336}, {115, 336}},
        {{100, 336}, {116, 336}},
        {{0, 300}, {90, 372}},
        {{77, 672}},
        {{40, 60}, {41, 60}, {42, 60}, {120, 492}},
    };
    Work work;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        pupil_region_work region{};
        ASSERT_EQ(init_pupil_region_work(&work.context, &region, 100, 100, 1, 32, 21), 0);
        std::vector<int32_t> hist(256, 0);
        for (const Population& p : cases[i]) hist[p.level] += p.count;
        std::copy(hist.begin(), hist.end(), region.histogram.bins);
        uint8_t got = 0;
        int32_t want = -1;
        const int32_t rc = model::HistogramThreshold(hist, want);
        EXPECT_EQ(histogram_threshold(&region.histogram, &got), rc);
        if (rc == 0) {
            EXPECT_EQ(got, want);
        }
        release_pupil_region_work(&region);
    }
}

}  // namespace
}  // namespace voq3
