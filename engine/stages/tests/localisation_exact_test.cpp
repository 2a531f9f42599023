// The circle stage and its steps against a plain model written apart from the engine
// (LocalisationModel.h): every output bit for bit, on synthetic eyes and on small fixtures built
// to sit on the stage's boundaries.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "CoarsePupil.h"
#include "EyeGen.h"
#include "IrisRadius.h"
#include "Localisation.h"
#include "LocalisationModel.h"
#include "PupilBoundary.h"
#include "RadialProfile.h"
#include "Reflections.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

using Bytes = std::vector<uint8_t>;

struct Work : testing::StageArena {
    explicit Work(size_t bytes = 0xF00000) : StageArena(bytes) {}
};

constexpr int32_t kW = eyegen::kImageWidth;
constexpr int32_t kH = eyegen::kImageHeight;

eyegen::Pose PlacedEye(double x, double y, double pupil, double iris, double brightness) {
    // A drawn pose (lids, blur, noise and spots vary with it) moved and sized by hand.
    eyegen::Pose pose = eyegen::RandomPose(uint64_t(x * 7 + y));
    pose.centreX = x;
    pose.centreY = y;
    pose.pupilRadius = pupil;
    pose.irisRadius = iris;
    pose.brightness = brightness;
    return pose;
}

// Synthetic eyes: random poses, poses near each corner (the pupil crop then meets the image
// border), a small pupil with several reflections around it, and a bright eye.
std::vector<Bytes> SyntheticEyes() {
    std::vector<Bytes> eyes;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        const eyegen::EyeGenerator eye(seed);
        eyes.push_back(eye.RenderImage(eyegen::RandomPose(seed * 11 + 5)));
        const double x = seed % 2 ? 36.0 + seed : 604.0 - seed;
        const double y = seed < 3 ? 38.0 + seed : 443.0 - seed;
        eyes.push_back(eye.RenderImage(PlacedEye(x, y, 28.0 + seed, 88, 1.0)));
    }
    const eyegen::EyeGenerator eye(9);
    eyegen::Pose small = PlacedEye(320, 240, 17, 70, 1.0);
    small.reflections.clear();
    for (double dx : {-6.0, 8.0, 0.0, -40.0}) small.reflections.push_back({dx, dx / 2 - 3, 3});
    eyes.push_back(eye.RenderImage(small));
    eyes.push_back(eye.RenderImage(PlacedEye(300, 260, 38, 105, 1.6)));
    eyes.push_back(eye.RenderImage(PlacedEye(330, 235, 62, 125, 1.0)));  // pupil above 50
    return eyes;
}

const std::vector<Bytes>& Eyes() {
    static const std::vector<Bytes> eyes = SyntheticEyes();
    return eyes;
}

void ExpectSameCircles(const circle_record& got, int32_t rc, const model::Circles& want) {
    EXPECT_EQ(rc, want.rc);
    if (want.rc != 0) return;
    EXPECT_EQ(got.pupilX, want.pupilX);
    EXPECT_EQ(got.pupilY, want.pupilY);
    EXPECT_EQ(got.pupilRadius, want.pupilRadius);
    EXPECT_EQ(got.irisX, want.irisX);
    EXPECT_EQ(got.irisY, want.irisY);
    EXPECT_EQ(got.irisRadius, want.irisRadius);
}

TEST(LocalisationExact, SyntheticEyesGiveTheModelsCircles) {
    Work work;
    for (size_t e = 0; e < Eyes().size(); ++e)
        for (bool fine : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "eye " << e << (fine ? " fine" : " coarse"));
            circle_record circle{};
            const int32_t rc =
                locate_pupil_and_iris(&work.context, Eyes()[e].data(), kW, kH, fine, &circle);
            ExpectSameCircles(circle, rc, model::LocatePupilAndIris(Eyes()[e], kW, kH, fine));
        }
}

// Small images: a dark disc on a textured ring, placed so that the pupil crop's clipping, the
// size limit and the final checks are met in both modes.
TEST(LocalisationExact, SmallFixturesOnTheStagesBoundaries) {
    struct Case {
        int32_t w, h;
        double cx, cy, pupil, iris;
        const char* what;
        int32_t pupilGrey = 25, irisGrey = 110, outerGrey = 190;
    } cases[] = {
        {63, 63, 31, 31, 8, 20, "21 x 21 subsampled in coarse mode: passes the size check"},
        {60, 60, 30, 30, 8, 20, "20 x 20 subsampled in coarse mode: -6"},
        {160, 120, 150, 110, 14, 40, "pupil at the bottom right: the crop stops short"},
        {160, 120, 12, 11, 11, 40, "pupil at the top left: the crop starts at 0"},
        {200, 160, 100, 80, 20, 27, "iris ring too close to the pupil"},
        {200, 160, 100, 80, 20, 34, "iris ring a little further out"},
        {240, 200, 118, 101, 40, 55, "a strong limbus just beyond the crop's 4/3 pupil radius", 10,
         40, 230},
        {240, 200, 118, 101, 24, 70, "a plain eye"},
    };
    Work work;
    std::mt19937 random(7);
    for (const Case& c : cases) {
        Bytes image(size_t(c.w) * c.h);
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x) {
                const double d = std::hypot(x - c.cx, y - c.cy);
                const int32_t noise = int32_t(random() % 9) - 4;
                const int32_t grey = d < c.pupil  ? c.pupilGrey
                                     : d < c.iris ? c.irisGrey + noise * 3
                                                  : c.outerGrey + noise;
                image[y * c.w + x] = uint8_t(grey);
            }
        for (bool fine : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.what << (fine ? " fine" : " coarse"));
            circle_record circle{};
            const int32_t rc =
                locate_pupil_and_iris(&work.context, image.data(), c.w, c.h, fine, &circle);
            ExpectSameCircles(circle, rc, model::LocatePupilAndIris(image, c.w, c.h, fine));
        }
    }
}

// A clean disc of radius 50 in an iris ring whose edge lies 15 or 16 pixels out, in fine mode:
// the thin limbus edge just beyond the smallest iris radius (pupil + 15) puts the smoothed peak 9
// or 10 pixels outside the pupil, on either side of the final check. With a pupil of 54 the
// smallest iris radius is pupil + 15 (69), below 13 / 10 of the pupil (70).
TEST(LocalisationExact, IrisRadiusJustTenBeyondThePupil) {
    struct Case {
        int32_t ring, rc, irisRadius;
        int32_t pupil = 50;
    } cases[] = {{15, -5, 59}, {16, 0, 60}, {16, 0, 64, 54}};
    Work work;
    for (const Case& c : cases) {
        const int32_t w = 320, h = 240;
        Bytes image(size_t(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const double d = std::hypot(x - 160.3, y - 120.4);
                image[y * w + x] = d < c.pupil ? 25 : d < c.pupil + c.ring ? 100 : 180;
            }
        const model::Circles want = model::LocatePupilAndIris(image, w, h, true);
        ASSERT_EQ(want.rc, c.rc);
        ASSERT_EQ(want.pupilRadius, c.pupil);
        ASSERT_EQ(want.irisRadius, c.irisRadius);
        circle_record circle{};
        const int32_t rc = locate_pupil_and_iris(&work.context, image.data(), w, h, true, &circle);
        EXPECT_EQ(rc, c.rc) << c.ring;
        if (rc == 0) {  // the circles are only defined after success
            EXPECT_EQ(circle.pupilRadius, c.pupil);
            EXPECT_EQ(circle.irisRadius, c.irisRadius);
        }
    }
}

// A pupil of 54 in fine mode: the smallest iris radius is the pupil + 15 (69), just below 13 / 10
// of the pupil (70), and a textured iris 14 pixels wide puts the found limbus at 78.
TEST(LocalisationExact, SmallestIrisRadiusOfALargePupil) {
    const int32_t w = 320, h = 240;
    Bytes image(size_t(w) * h);
    std::mt19937 random(54 * 100 + 14);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double d = std::hypot(x - 160.3, y - 120.4);
            image[y * w + x] = uint8_t(d < 54   ? 25
                                       : d < 68 ? 100 + int32_t(random() % 9)
                                                : 180 + int32_t(random() % 5));
        }
    const model::Circles want = model::LocatePupilAndIris(image, w, h, true);
    ASSERT_EQ(want.rc, 0);
    ASSERT_EQ(want.irisRadius, 78);
    Work work;
    circle_record circle{};
    ASSERT_EQ(locate_pupil_and_iris(&work.context, image.data(), w, h, true, &circle), 0);
    EXPECT_EQ(circle.pupilRadius, want.pupilRadius);
    EXPECT_EQ(circle.irisRadius, 78);
}

// The level comes from the histogram of the subsampled image smoothed over 17 levels (worked by
// hand): B pixels at one bright level give B / 17 at the run's lower end, B / 9 at 255; the rest
// of the 100 x 100 pixels spread over levels 60..99.
TEST(LocalisationExact, ReflectionLevelBoundaries) {
    struct Case {
        int32_t brightLevel, brightCount;
        int32_t expected;
    } cases[] = {
        {252, 357, 243},   // 357 / 17 = 21 > 20 down to 244: the run ends at 243
        {252, 356, 247},   // 356 / 17 = 20 is not above 20: the run ends at 247
        {249, 357, 256},   // ends at 240, not above 240
        {250, 357, 241},   // ends at 241
        {252, 1119, 243},  // the run's smoothed sum is 997, below a tenth (1000)
        {252, 1120, 256},  // the run's smoothed sum is 1000
    };
    Work work;
    for (const Case& c : cases) {
        Bytes small(10000);
        for (int32_t i = 0; i < 10000 - c.brightCount; ++i) small[i] = uint8_t(60 + i % 40);
        for (int32_t i = 10000 - c.brightCount; i < 10000; ++i) small[i] = uint8_t(c.brightLevel);
        int32_t level = -1;
        ASSERT_EQ(find_reflection_level(&work.context, small.data(), 100, 100, &level), 0);
        EXPECT_EQ(level, c.expected) << c.brightLevel << " " << c.brightCount;
    }
}

TEST(LocalisationExact, ReflectionSuppressionOnSubsampledEyes) {
    Work work;
    for (size_t e = 0; e < Eyes().size(); ++e)
        for (int32_t f : {2, 3}) {
            SCOPED_TRACE(::testing::Message() << "eye " << e << " factor " << f);
            Bytes small = model::Subsample(Eyes()[e], kW, kH, f);
            Bytes expected = small;
            const int32_t level = model::SuppressReflections(expected, kW / f, kH / f);
            EXPECT_EQ(suppress_reflections(&work.context, small.data(), kW / f, kH / f), level);
            EXPECT_EQ(small, expected);
        }
}

// One-pixel lines of 255 on black. A line pixel with ten line pixels on one side has D = 0 there
// and still counts as brighter; at a line's end, 2550 against the other three directions, its
// response is 765 - 6120 / 10 = 153 and it is filled. Upright and level lines, 11 and 16 long,
// in the eight-pixel lanes and in the tail that follows them (columns 50-52 of 63).
TEST(LocalisationExact, ThinBrightLinesAgainstTheSpotFilter) {
    const int32_t w = 63, h = 52;
    struct Line {
        int32_t x, y, length;
        bool upright;
    };
    const std::vector<std::vector<Line>> cases = {
        {{20, 15, 11, true}},   // upright, in the lanes
        {{20, 15, 16, true}},   // twelve of its pixels see ten line pixels on one side
        {{12, 30, 11, false}},  // level
        {{25, 20, 16, false}},  // level, across two lane groups
        {{51, 12, 16, true}},   // in the tail
        {{20, 12, 11, true}, {33, 40, 16, false}, {51, 20, 11, true}},
    };
    Work work;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes image(size_t(w) * h, 0);
        for (const Line& line : cases[i])
            for (int32_t k = 0; k < line.length; ++k)
                image[size_t(line.y + (line.upright ? k : 0)) * w + line.x +
                      (line.upright ? 0 : k)] = 255;
        Bytes expected = image;
        const int32_t level = model::SuppressReflections(expected, w, h);
        ASSERT_NE(expected, image) << "the lines' ends are filled";
        EXPECT_EQ(suppress_reflections(&work.context, image.data(), w, h), level);
        EXPECT_EQ(image, expected);
    }
}

// Bright spots of several sizes on a textured patch, some at the border.
TEST(LocalisationExact, InpaintingOfSpots) {
    const int32_t w = 70, h = 60;
    Bytes crop(size_t(w) * h);
    std::mt19937 random(3);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) crop[y * w + x] = uint8_t(40 + x + random() % 12);
    auto spot = [&](int32_t cx, int32_t cy, int32_t r, uint8_t v) {
        for (int32_t y = std::max(0, cy - r); y <= std::min(h - 1, cy + r); ++y)
            for (int32_t x = std::max(0, cx - r); x <= std::min(w - 1, cx + r); ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) crop[y * w + x] = v;
    };
    spot(20, 20, 3, 250);
    spot(45, 30, 1, 230);
    spot(0, 50, 2, 255);
    spot(69, 5, 4, 240);
    Work work;
    Bytes expected = crop;
    const Bytes mask = model::InpaintReflections(expected, w, h, 30, 4);
    inpaint_params params{30, 4, nullptr};
    ASSERT_EQ(inpaint_reflections(&work.context, crop.data(), w, h, &params), 0);
    ASSERT_NE(params.mask, nullptr);
    EXPECT_EQ(Bytes(params.mask, params.mask + mask.size()), mask);
    EXPECT_EQ(crop, expected);
    arena_free(work.context.arena, params.mask);

    // On a flat 100, single pixels 41 and 40 brighter: contrast 41 is marked, 40 is not.
    Bytes flat(size_t(w) * h, 100);
    flat[30 * w + 20] = 141;
    flat[10 * w + 50] = 140;
    Bytes flatExpected = flat;
    const Bytes flatMask = model::InpaintReflections(flatExpected, w, h, 30, 4);
    ASSERT_EQ(flatMask[(30 + 30) * (w + 60) + 20 + 30], 255);
    ASSERT_EQ(flatMask[(10 + 30) * (w + 60) + 50 + 30], 0);
    inpaint_params flatParams{30, 4, nullptr};
    ASSERT_EQ(inpaint_reflections(&work.context, flat.data(), w, h, &flatParams), 0);
    EXPECT_EQ(Bytes(flatParams.mask, flatParams.mask + flatMask.size()), flatMask);
    EXPECT_EQ(flat, flatExpected);
    arena_free(work.context.arena, flatParams.mask);
}

// The coarse search on the subsampled, spot-filled eyes: the circle and the whole edge mask.
TEST(LocalisationExact, CoarsePupilSearchAndEdgeMask) {
    Work work;
    for (size_t e = 0; e < Eyes().size(); ++e)
        for (int32_t f : {2, 3}) {
            SCOPED_TRACE(::testing::Message() << "eye " << e << " factor " << f);
            const int32_t sw = kW / f, sh = kH / f, rmax = std::min(sw, sh) / 3;
            Bytes small = model::Subsample(Eyes()[e], kW, kH, f);
            model::SuppressReflections(small, sw, sh);
            Bytes expected = small;
            const model::CoarseResult want =
                model::FindPupilCoarse(expected, sw, sh, f, 5, rmax, rmax, 255);
            int32_t x = -7, y = -7, r = -7;
            ASSERT_EQ(find_pupil_coarse(&work.context, small.data(), sw, sh, &x, &y, &r, f, 5, rmax,
                                        rmax, 255),
                      want.rc);
            EXPECT_EQ(x, want.circle.x);
            EXPECT_EQ(y, want.circle.y);
            EXPECT_EQ(r, want.circle.r);
            EXPECT_EQ(small, expected);
        }
}

// The refinement on crops prepared as the stage prepares them, started off the true circle.
TEST(LocalisationExact, PupilBoundaryRefinement) {
    Work work;
    for (size_t e = 0; e < Eyes().size(); e += 2) {
        SCOPED_TRACE(::testing::Message() << "eye " << e);
        circle_record found{};
        ASSERT_EQ(locate_pupil_and_iris(&work.context, Eyes()[e].data(), kW, kH, true, &found), 0);
        const int32_t half = found.pupilRadius + 12;
        const model::PupilCrop crop =
            model::CutPupilCrop(Eyes()[e], kW, kH, found.pupilX, found.pupilY, half);
        // Starts off the found circle, some beyond the ring fit's reach in one direction only.
        struct Start {
            int32_t dx, dy, dr;
        } starts[] = {{-2, 2, -2}, {1, -1, 1}, {3, -3, 3}, {0, 4, 0},
                      {0, -6, 1},  {5, 0, 0},  {-7, 0, 2}};
        for (const Start& s : starts) {
            const int32_t offset = s.dx * 100 + s.dy * 10 + s.dr;
            model::Circle want{found.pupilX - crop.x0 + s.dx, found.pupilY - crop.y0 + s.dy,
                               found.pupilRadius + s.dr};
            int32_t x = want.x, y = want.y, r = want.r;
            ASSERT_EQ(model::RefinePupilBoundary(crop.pixels, crop.w, crop.h, want, 15, half, 24),
                      0);
            ASSERT_EQ(refine_pupil_boundary(&work.context, crop.pixels.data(), crop.w, crop.h, &x,
                                            &y, &r, 15, half, 24),
                      0);
            EXPECT_EQ(x, want.x) << offset;
            EXPECT_EQ(y, want.y) << offset;
            EXPECT_EQ(r, want.r) << offset;
        }
    }
}

// The radius choice on profiles built around its thresholds: a bin just above or at a sixteenth
// of the largest, segments just above or at a fiftieth of the largest sum, a largest segment
// beyond the cap with later ones, three or more segments, and a choice beyond the cap.
TEST(LocalisationExact, PupilRadiusChoice) {
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> bins;  // (position, value); the rest are 1
        int32_t cap;
    } cases[] = {
        {{{10, 240}, {11, 200}, {12, 16}, {13, 5}, {20, 100}, {21, 120}}, 30},
        {{{10, 240}, {11, 200}, {12, 15}, {13, 5}, {20, 100}, {21, 120}}, 30},
        {{{8, 500}, {9, 500}, {20, 11}, {30, 400}, {31, 100}}, 35},
        {{{8, 500}, {9, 500}, {20, 10}, {30, 400}, {31, 100}}, 35},
        {{{8, 300}, {9, 200}, {25, 900}, {26, 900}, {33, 200}, {34, 250}}, 20},
        {{{6, 300}, {14, 320}, {22, 500}, {30, 310}, {38, 200}}, 40},
        {{{6, 300}, {14, 80}, {22, 500}, {30, 310}, {38, 200}}, 40},
        {{{5, 90}, {12, 100}, {28, 900}, {29, 950}}, 20},
        // A wide plateau (sum 2000) and one bin of 45: above a fiftieth of the largest sum.
        {{{5, 45},   {20, 100}, {21, 100}, {22, 100}, {23, 100}, {24, 100}, {25, 100},
          {26, 100}, {27, 100}, {28, 100}, {29, 100}, {30, 100}, {31, 100}, {32, 100},
          {33, 100}, {34, 100}, {35, 100}, {36, 100}, {37, 100}, {38, 100}, {39, 100}},
         40},
    };
    Work work;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const int32_t nb = 41;
        model::Plane profile(nb, 1), outward(nb, 0);
        for (const auto& [position, value] : cases[i].bins) profile[position] = value;
        for (int32_t b = 1; b < nb; ++b) outward[b] = outward[b - 1] + (b % 7 == 0 ? 9 : 0);
        model::Plane forModel = profile;
        const model::Choice want = model::ChoosePupilRadius(forModel, outward, nb, cases[i].cap);
        int32_t radius = -1, support = -1, score = -1;
        ASSERT_EQ(choose_pupil_radius(&work.context, profile.data(), outward.data(), nb, &radius,
                                      &support, &score, cases[i].cap),
                  0);
        EXPECT_EQ(radius, want.radius);
        EXPECT_EQ(support, want.support);
        EXPECT_EQ(score, want.score);
        EXPECT_EQ(profile, forModel);  // the dips it removed
    }
}

// The circle refinement with its score, on the coarse search's planes of large dark discs (radii
// around 33 on the subsampled grid, where the radius weighting starts) and of a disc inside a
// darker ring.
TEST(LocalisationExact, PupilCircleRefinementAndScore) {
    struct Case {
        int32_t factor;
        double radius, ring;
        int32_t soft =
            -1;  // width of a soft edge ramp, with a bright ring beyond; -1 for a hard disc
    } cases[] = {{3, 33, 0},  {3, 34.5, 0}, {3, 36, 0},     {2, 50, 0},    {2, 51.5, 0},
                 {3, 12, 30}, {3, 20, 36},  {3, 20, 48, 3}, {2, 20, 48, 3}};
    Work work;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.factor << " " << c.radius << " " << c.ring);
        const int32_t w = 160, h = 150, rmin = 5, rmax = std::min(w, h) / 3;
        Bytes small(size_t(w) * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const double d = std::hypot(x - 79.5, y - 76.2);
                if (c.soft >= 0) {  // the main peak's width then ends on a quarter of its height
                    const double t = std::clamp((d - c.radius) / (c.soft + 0.01) + 0.5, 0.0, 1.0);
                    small[y * w + x] =
                        uint8_t((d > c.ring ? 200 : int32_t(30 + 120 * t)) + (x * y) % 9);
                    continue;
                }
                small[y * w + x] = d < c.radius                 ? 30
                                   : (c.ring > 0 && d > c.ring) ? 70
                                                                : uint8_t(150 + (x * y) % 9);
            }
        model::Convolve(small, w, h, model::kSmooth3, 3, false);
        model::Gradient g(w, h);
        model::Sobel(small, w, h, 255, g);
        model::Normalise(g, 1, true);
        const int32_t S = (rmax - rmin) / 2 + 1;
        std::vector<model::Plane> slices(S, model::Plane(size_t(w) * h, 0));
        for (int32_t r = rmin; r <= rmax; r += 2)
            for (int32_t y = 1; y <= h - 2; ++y)
                for (int32_t x = 1; x <= w - 2; ++x) {
                    const int32_t i = y * w + x;
                    if (g.mag[i] == 0) continue;
                    const int32_t vx = x + ((r * g.gx[i]) >> 15), vy = y + ((r * g.gy[i]) >> 15);
                    if (vx >= 0 && vy >= 0 && vx < w && vy < h)
                        slices[(r - rmin) / 2][vy * w + vx] += g.mag[i];
                }
        model::Circle want{};
        const model::Choice choice =
            model::RefinePupilCircle(g, slices, w, h, 80, 76, rmin, rmax, c.factor, rmax, want);
        model::Plane flat;
        for (const model::Plane& slice : slices)
            flat.insert(flat.end(), slice.begin(), slice.end());
        int32_t x = -1, y = -1, r = -1, score = 0;
        ASSERT_EQ(
            refine_pupil_circle(&work.context, g.gx.data(), g.gy.data(), g.mag.data(), flat.data(),
                                w, h, 80, 76, rmin, rmax, &x, &y, &r, c.factor, &score, rmax),
            0);
        EXPECT_EQ(x, want.x);
        EXPECT_EQ(y, want.y);
        EXPECT_EQ(r, want.r);
        EXPECT_EQ(score, choice.score);
    }
}

// A ring fit over a map with two arcs, with ranges that reach and miss the better one.
TEST(LocalisationExact, RingFitRanges) {
    const int32_t w = 60, h = 50;
    model::Plane map(size_t(w) * h, 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double d1 = std::hypot(x - 27, y - 24), d2 = std::hypot(x - 31, y - 22);
            if (std::abs(d1 - 12) < 1.2 && x < 27) map[y * w + x] = 20 + x % 5;
            if (std::abs(d2 - 15) < 1.0) map[y * w + x] += 30;
        }
    Work work;
    struct Case {
        int32_t range, below, above, step;
    } cases[] = {{0, 4, 4, 1}, {2, 4, 4, 1}, {3, 5, 2, 1}, {5, 6, 6, 1}, {4, 6, 6, 2}};
    for (const Case& c : cases) {
        model::Circle want{28, 23, 13};
        int32_t x = want.x, y = want.y, r = want.r;
        const int64_t score =
            model::FitCircleRings(map, h, w, want, c.range, c.range, c.below, c.above, c.step, 1);
        EXPECT_EQ(fit_circle_rings(&work.context, map.data(), h, w, &x, &y, &r, c.range, c.range,
                                   c.below, c.above, c.step, 1, 128),
                  score)
            << c.range << " " << c.step;
        EXPECT_EQ(x, want.x) << c.range << " " << c.step;
        EXPECT_EQ(y, want.y) << c.range << " " << c.step;
        EXPECT_EQ(r, want.r) << c.range << " " << c.step;
    }
}

// The iris search with the edge mask and reflection level the stage would hand it, and with
// other levels and smallest radii around them.
TEST(LocalisationExact, IrisRadiusSearch) {
    Work work;
    for (size_t e = 0; e < Eyes().size(); e += 3) {
        SCOPED_TRACE(::testing::Message() << "eye " << e);
        const int32_t f = 3, sw = kW / f, sh = kH / f, rmax = std::min(sw, sh) / 3;
        Bytes mask = model::Subsample(Eyes()[e], kW, kH, f);
        model::SuppressReflections(mask, sw, sh);
        const model::CoarseResult coarse =
            model::FindPupilCoarse(mask, sw, sh, f, 5, rmax, rmax, 255);
        ASSERT_EQ(coarse.rc, 0);
        const int32_t cx = coarse.circle.x * f + 1, cy = coarse.circle.y * f + 1;
        const int32_t pr = coarse.circle.r * f + 1;
        for (int32_t limit : {256, 250, 243})
            for (int32_t minRadius : {50, pr + 24, 2 * pr}) {
                model::Circle want{cx, cy, pr};
                int32_t x = cx, y = cy, r = pr;
                ASSERT_EQ(model::FindIrisRadius(Eyes()[e], mask, f, kW, kH, 2, want, minRadius,
                                                kH / 2, 24, limit),
                          0);
                ASSERT_EQ(find_iris_radius(&work.context, Eyes()[e].data(), mask.data(), f, kW, kH,
                                           2, &x, &y, &r, minRadius, kH / 2, 24, limit),
                          0);
                EXPECT_EQ(r, want.r) << limit << " " << minRadius;
                EXPECT_EQ(x, cx);
                EXPECT_EQ(y, cy);
            }
    }
}

// A small iris with a wavy limbus (radius 40 + 4 sin 5a) on a noisy ground, searched from 30:
// below a distance of about 50 the direction tolerances, not the 24-pixel miss, decide.
TEST(LocalisationExact, IrisRadiusOfASmallWavyLimbus) {
    const int32_t w = 200, h = 180;
    Bytes image(size_t(w) * h);
    std::mt19937 random(4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const double d = std::hypot(x - 99.6, y - 90.3), a = std::atan2(y - 90.3, x - 99.6);
            const int32_t noise = int32_t(random() % 11);
            image[y * w + x] = uint8_t(d < 14                         ? 20
                                       : d < 40 + 4 * std::sin(5 * a) ? 100 + noise
                                                                      : 185 + noise);
        }
    const Bytes mask(size_t(w / 2) * (h / 2), 0);
    Work work;
    for (int32_t minRadius : {20, 26, 30})
        for (int32_t limit : {256, 190}) {
            model::Circle want{100, 90, 14};
            int32_t x = 100, y = 90, r = 14;
            ASSERT_EQ(
                model::FindIrisRadius(image, mask, 2, w, h, 2, want, minRadius, 80, 24, limit), 0);
            ASSERT_EQ(find_iris_radius(&work.context, image.data(), mask.data(), 2, w, h, 2, &x, &y,
                                       &r, minRadius, 80, 24, limit),
                      0);
            EXPECT_EQ(r, want.r) << minRadius << " " << limit;
        }
}

}  // namespace
}  // namespace voq3
