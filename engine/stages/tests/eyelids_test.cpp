// Eyelid search: the curve evaluations, the fixed-point least-squares fit, the smoothing, the
// lid band and thresholds on hand-made edge planes, and the whole stage on synthetic eyes.

#include "Eyelids.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "EyeGen.h"
#include "StageTesting.h"
#include "Stages.h"

namespace voq3 {
namespace {

struct TestArena : testing::StageArena {
    explicit TestArena(size_t bytes = 8u << 20) : StageArena(bytes) {}
};

eyelid_curve Curve(int32_t c0, int32_t c1, int32_t c2) {
    return eyelid_curve{1, c0, c1, c2};
}

TEST(EyelidRowTest, ShiftAndDivisionFormsFollowTheCurve) {
    struct Case {
        int32_t c0, c1, c2, x;
        int32_t shiftRow, divRow;
    };
    // Row 100 + x^2 / 100 and friends; the guard (x^2 against 2^30 / |c2| or 2^31 / |c2|) picks
    // the factored form where x^2 c2 would leave 32 bits.
    const Case cases[] = {
        {3200, 0, 20971, 100, 199, 199},
        {3200, 0, 20971, -100, 199, 199},
        {3200, 0, 20971, 300, 999, 999},  // factored form
        {1600, -8192, 0, 7, 43, 43},
        {4000, 3000, -30000, 189, -317, -316},
        {4000, 3000, -30000, 190, -322, -321},
        {4000, 3000, -30000, 250, -678, -677},
        {0, 0, 1 << 20, 31, 480, 480},
        {0, 0, 1 << 20, 32, 512, 512},
        {0, 0, -(1 << 20), 45, -1013, -1012},  // 45^2 c2 does not fit 32 bits
        {100, -5, INT32_MIN, 2, 3, 3},
        {0, 0, INT32_MIN, 0, 0, 0},
        // Shifts round toward minus infinity, divisions toward zero.
        {-16, 0, 0, 5, -1, 0},
        {-32, 0, 0, 0, -1, -1},
        {0, 0, -1, 1, -1, 0},
        {0, 0, -1, 3, -1, 0},
    };
    for (const Case& c : cases) {
        const eyelid_curve curve = Curve(c.c0, c.c1, c.c2);
        EXPECT_EQ(eyelid_row(curve, c.x), c.shiftRow)
            << c.c0 << " " << c.c1 << " " << c.c2 << " at " << c.x;
        EXPECT_EQ(eyelid_row_div(curve, c.x), c.divRow)
            << c.c0 << " " << c.c1 << " " << c.c2 << " at " << c.x;
    }
}

TEST(SolveNormalEquationsTest, FractionFreeEliminationWithScaledSolution) {
    // Solution k carries 2^(8k+5).
    int64_t a[9] = {4, 2, 1, 2, 5, 3, 1, 3, 6};
    int64_t b[3] = {10, 20, 30};
    int64_t x[3] = {};
    ASSERT_EQ(solve_normal_equations(3, a, x, b), 0);
    EXPECT_EQ(x[0], 32);
    EXPECT_EQ(x[1], 8704);
    EXPECT_EQ(x[2], 9077225);

    // A zero pivot before the last row is taken as -1, as the elimination has no pivot search.
    int64_t zeroPivot[4] = {0, 3, 2, 5};
    int64_t rhs[2] = {7, 11};
    int64_t y[2] = {};
    ASSERT_EQ(solve_normal_equations(2, zeroPivot, y, rhs), 0);
    EXPECT_EQ(y[0], -31);
    EXPECT_EQ(y[1], 18618);

    int64_t singular[4] = {1, 2, 2, 4};
    int64_t singularRhs[2] = {3, 6};
    EXPECT_EQ(solve_normal_equations(2, singular, y, singularRhs), -1);
}

TEST(FitPolynomialTest, CoefficientsInCurveUnits) {
    TestArena arena(1 << 16);
    int32_t c[3] = {};

    // y = 3 + 2x + x^2 exactly.
    const int32_t xs[] = {0, 1, 2, 3, 4};
    const int32_t ys[] = {3, 6, 11, 18, 27};
    ASSERT_EQ(fit_polynomial(&arena.context, xs, ys, 5, 2, c), 0);
    EXPECT_EQ(c[0], 3 * 32);
    EXPECT_EQ(c[1], 2 * 8192);
    EXPECT_EQ(c[2], 1 << 21);

    // Least squares through scattered points, with the solver's own rounding.
    const int32_t sx[] = {1, 2, 3, 4, 5, 6};
    const int32_t sy[] = {5, 3, 2, 2, 4, 7};
    ASSERT_EQ(fit_polynomial(&arena.context, sx, sy, 6, 2, c), 0);
    EXPECT_EQ(c[0], 283);
    EXPECT_EQ(c[1], -34796);
    EXPECT_EQ(c[2], 1385618);
}

TEST(FitPolynomialTest, LidSizedPointSetsDoNotOverflow) {
    // 162 weighted points along row 30 + 0.8 x - 0.004 x^2 over columns 60..140, as a lid gives
    // them: the elimination's products pass 2^63 here.
    std::vector<int32_t> xs, ys;
    for (int32_t x = 60; x <= 140; ++x) {
        const int32_t y = static_cast<int32_t>(std::lround(70 - 0.004 * (x - 100) * (x - 100)));
        for (int32_t copy = 0; copy <= x % 3; ++copy) {
            xs.push_back(x);
            ys.push_back(y);
        }
    }
    ASSERT_EQ(xs.size(), 162u);
    TestArena arena(1 << 16);
    int32_t c[3] = {};
    ASSERT_EQ(fit_polynomial(&arena.context, xs.data(), ys.data(), 162, 2, c), 0);
    EXPECT_EQ(c[0], 960);
    EXPECT_EQ(c[1], 6556);
    EXPECT_EQ(c[2], -8381);
}

TEST(FitPolynomialTest, RefusedAndSingularInputs) {
    TestArena arena(1 << 16);
    int32_t c[3] = {};
    const int32_t xs[] = {4, 4, 4, 4};
    const int32_t ys[] = {1, 2, 3, 4};
    EXPECT_EQ(fit_polynomial(&arena.context, nullptr, ys, 4, 2, c), -99);
    EXPECT_EQ(fit_polynomial(&arena.context, xs, nullptr, 4, 2, c), -99);
    EXPECT_EQ(fit_polynomial(&arena.context, xs, ys, 2, 2, c), -99);  // degree not below n
    EXPECT_EQ(fit_polynomial(&arena.context, xs, ys, 3, 2, c), -1);   // one column only
    const int32_t line[] = {1, 2, 3};
    EXPECT_EQ(fit_polynomial(&arena.context, line, ys, 3, 2, c), 0);

    TestArena tiny(1100);
    EXPECT_EQ(fit_polynomial(&tiny.context, line, ys, 3, 2, c), -100);
}

TEST(BoxSmoothTest, ClippedWindowMeansFromTheOriginalValues) {
    TestArena arena(1 << 16);
    // 4 x 3; corner windows hold 4 pixels, edge windows 6, the middle ones 9.
    uint8_t image[12] = {
        0,  0,  0,  0,   //
        90, 90, 90, 90,  //
        0,  0,  0,  200,
    };
    ASSERT_EQ(box_smooth(&arena.context, 4, 3, image, 1), 0);
    const uint8_t expected[12] = {
        45, 45, 45, 45,  //
        30, 30, 52, 63,  //
        45, 45, 78, 95,
    };
    for (int i = 0; i < 12; ++i) EXPECT_EQ(image[i], expected[i]) << i;

    uint8_t dark[9] = {0, 0, 0, 0, 2, 0, 0, 0, 0};
    ASSERT_EQ(box_smooth(&arena.context, 3, 3, dark, 1), 0);
    for (uint8_t v : dark) EXPECT_EQ(v, 1);  // raised to 1, never 0

    TestArena tiny(1100);  // no room for the sums of a 20 x 20 image
    std::vector<uint8_t> bigger(400, 7);
    bigger[0] = 200;
    EXPECT_EQ(box_smooth(&tiny.context, 20, 20, bigger.data(), 1), -100);
    EXPECT_EQ(bigger[0], 200);  // unchanged on failure
}

TEST(EyelidBandTest, GrowsTowardsTheLargerNeighbourTiesDownward) {
    // Peak at 5; ties at 4/6, 4/7 and 1/9 go right; the band stops once it holds more than
    // 3/4 of 67 (51 > 50).
    const int32_t broad[] = {1, 1, 5, 10, 10, 12, 10, 10, 5, 1, 1, 1};
    const eyelid_band b = grow_eyelid_band(broad, 12);
    EXPECT_EQ(b.k, 5);
    EXPECT_EQ(b.l, 4);
    EXPECT_EQ(b.r, 5);

    // The first of equal maxima is the peak; when the band never reaches 3/4 (the peak and the
    // unreachable end entries hold too much), it spans everything but the two ends.
    const int32_t twin[] = {1, 2, 40, 3, 40, 2, 1};
    const eyelid_band t = grow_eyelid_band(twin, 7);
    EXPECT_EQ(t.k, 2);
    EXPECT_EQ(t.l, 2);
    EXPECT_EQ(t.r, 4);
}

// An edge-magnitude plane for fit_eyelid_parabolas: 64 x 64, pupil row 40, iris radius 30.
struct EdgePlane {
    static constexpr int32_t kSize = 64;
    static constexpr int32_t kPupilY = 40;
    static constexpr int32_t kIrisRadius = 30;
    std::vector<int32_t> e = std::vector<int32_t>(kSize * kSize, 0);
    void Row(int32_t y, int32_t x0, int32_t count, int32_t value) {
        for (int32_t x = x0; x < x0 + count; ++x) e[y * kSize + x] = value;
    }
    int32_t Fit(eyelid_record* lids) {
        TestArena arena(1 << 20);
        *lids = eyelid_record{};
        return fit_eyelid_parabolas(&arena.context, e.data(), kSize, kSize, kPupilY, kIrisRadius,
                                    lids);
    }
};

TEST(FitEyelidParabolasTest, ThresholdsOfSearchAndFit) {
    struct Case {
        const char* what;
        int32_t strong, strongValue, weak, weakValue;
        bool fitted;
    };
    // Strong pixels in row 20, weak ones in row 21 (both inside the band and the point rows).
    const Case cases[] = {
        {"40 edge pixels: half not searched", 20, 140, 20, 60, false},
        {"41 edge pixels, 21 above the mean", 21, 140, 20, 60, true},
        {"mean exactly 40", 25, 60, 25, 20, false},
        {"mean 41", 25, 60, 25, 22, true},
        {"20 pixels of 2 copies each", 20, 400, 30, 50, false},
        {"21 pixels", 21, 400, 30, 50, true},
    };
    for (const Case& c : cases) {
        EdgePlane plane;
        plane.Row(20, 5, c.strong, c.strongValue);
        plane.Row(21, 5, c.weak, c.weakValue);
        eyelid_record lids;
        ASSERT_EQ(plane.Fit(&lids), 0) << c.what;
        EXPECT_EQ(lids.upper.present, c.fitted ? 1 : 0) << c.what;
        EXPECT_EQ(lids.lower.present, 0) << c.what;
        if (c.fitted) {
            // Every collected point lies in row 20.
            EXPECT_EQ(lids.upper.constant, 20 * 32) << c.what;
            EXPECT_EQ(lids.upper.linear, 0) << c.what;
            EXPECT_EQ(lids.upper.quadratic, 0) << c.what;
        }
    }
}

TEST(FitEyelidParabolasTest, CopiesCanOutnumberThePixelsOfAHalf) {
    // 46 pixels of 82 and 45 of 1: the truncated mean is 41, so each strong pixel counts twice
    // and 92 copies come from a half of 91 pixels.
    EdgePlane plane;
    plane.Row(20, 5, 46, 82);
    plane.Row(21, 5, 45, 1);
    eyelid_record lids;
    ASSERT_EQ(plane.Fit(&lids), 0);
    EXPECT_EQ(lids.upper.present, 1);
    EXPECT_EQ(lids.upper.constant, 20 * 32);
}

TEST(FitEyelidParabolasTest, RowsOutsideTheBandAreCleared) {
    // Upper half: lid rows 21..29 peaking at 25, a stray row at 36 inside the profiled rows
    // (py - ir = 10 .. py - 1) but outside the band, which is cleared, and one at 5 above them,
    // which is not.
    EdgePlane plane;
    for (int32_t y = 21; y <= 29; ++y) plane.Row(y, 10, 40, 100 + 10 * (4 - std::abs(y - 25)));
    plane.Row(36, 10, 40, 60);
    plane.Row(5, 10, 40, 60);
    eyelid_record lids;
    ASSERT_EQ(plane.Fit(&lids), 0);
    EXPECT_EQ(lids.upper.present, 1);
    EXPECT_EQ(lids.upper.constant, 25 * 32);
    EXPECT_EQ(plane.e[36 * 64 + 20], 0);
    EXPECT_EQ(plane.e[5 * 64 + 20], 60);
    EXPECT_EQ(plane.e[25 * 64 + 20], 140);
    EXPECT_EQ(plane.e[21 * 64 + 20], 100);
}

TEST(EyelidPlausibilityTest, CurvesMustStayClearOfThePupilWithinTheIrisWidth) {
    // Small image 100 x 80, pupil (50, 40) radius 10, iris radius 30: columns 20..80.
    auto flat = [](int32_t row) { return Curve(row * 32, 0, 0); };
    struct Case {
        const char* what;
        eyelid_record lids;
        bool plausible;
    };
    const Case cases[] = {
        {"upper just above the pupil's lower edge", {flat(49), {}}, true},
        {"upper at the pupil's lower edge row", {flat(50), {}}, false},
        {"upper above the image", {flat(-1), {}}, false},
        {"lower at the pupil's upper edge row", {{}, flat(30)}, true},
        {"lower above it", {{}, flat(29)}, false},
        {"lower at the last row", {{}, flat(79)}, true},
        {"lower below the image", {{}, flat(80)}, false},
        {"good lower, bad upper", {flat(50), flat(60)}, false},
        // Row 11 + (x - 50)^2 / 16: down to the pupil's lower edge row from column 25 outwards.
        {"upper bending down at the iris sides", {Curve(5352, -51200, 131072), {}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eyelids_plausible(c.lids, 100, 80, 50, 40, 10, 30), c.plausible) << c.what;
    }
    // Only the columns of the iris width are checked...
    EXPECT_TRUE(eyelids_plausible({Curve(5352, -51200, 131072), {}}, 100, 80, 50, 40, 10, 10));
    // ... and of those only the ones inside the image: row 10 + x would leave the image left of
    // column 0 and reach row 50 at column 40.
    const eyelid_record rising{Curve(320, 8192, 0), {}};
    EXPECT_TRUE(eyelids_plausible(rising, 100, 80, 5, 40, 10, 30));
    EXPECT_FALSE(eyelids_plausible(rising, 100, 80, 15, 40, 10, 30));
}

TEST(LocateEyelidsTest, NothingFoundOnAFeaturelessImage) {
    TestArena arena;
    const std::vector<uint8_t> grey(640 * 480, 120);
    eyelid_record lids{Curve(1, 2, 3), Curve(4, 5, 6)};
    EXPECT_EQ(locate_eyelids(&arena.context, grey.data(), 640, 480, true, 320, 240, 40, 100, &lids),
              0);
    EXPECT_EQ(lids.upper.present, 0);
    EXPECT_EQ(lids.upper.constant, 0);
    EXPECT_EQ(lids.lower.present, 0);
    EXPECT_EQ(lids.lower.quadratic, 0);
    EXPECT_EQ(locate_eyelids(&arena.context, nullptr, 640, 480, true, 320, 240, 40, 100, &lids),
              -99);
}

eyegen::Pose OpenEye(double x, double y, double pupil, double iris, double upper, double lower) {
    eyegen::Pose pose;
    pose.centreX = x;
    pose.centreY = y;
    pose.pupilRadius = pupil;
    pose.irisRadius = iris;
    pose.upperLid = upper;
    pose.lowerLid = lower;
    return pose;
}

TEST(LocateEyelidsTest, FollowsTheLidsOfSyntheticEyes) {
    const eyegen::EyeGenerator generator(7);
    struct Case {
        double x, y, pupil, iris, upper, lower;
        bool fineMode;
    };
    const Case cases[] = {
        {320, 240, 38, 105, 80, 90, true}, {320, 240, 38, 105, 80, 90, false},
        {290, 250, 45, 110, 75, 95, true}, {350, 230, 35, 100, 70, 85, false},
        {300, 260, 30, 98, 88, 84, true},  {300, 260, 30, 98, 88, 84, false},
    };
    for (const Case& c : cases) {
        const eyegen::Pose pose = OpenEye(c.x, c.y, c.pupil, c.iris, c.upper, c.lower);
        const std::vector<uint8_t> image = generator.RenderImage(pose);
        TestArena arena;
        const int32_t px = static_cast<int32_t>(std::lround(pose.centreX));
        const int32_t py = static_cast<int32_t>(std::lround(pose.centreY));
        const int32_t pr = static_cast<int32_t>(std::lround(pose.pupilRadius));
        const int32_t ir = static_cast<int32_t>(std::lround(pose.irisRadius));
        eyelid_record lids{};
        ASSERT_EQ(locate_eyelids(&arena.context, image.data(), 640, 480, c.fineMode, px, py, pr, ir,
                                 &lids),
                  0);
        // Both lids cross the iris here: each is found, and over the middle half of the iris
        // width its curve follows the true lid within a few pixels. The fit sits a little high
        // (the subsampled grid starts one pixel in, and the band keeps the iris texture rows
        // next to the lid), more so for the weaker lower lid.
        const auto check = [&](const eyelid_curve& curve, bool upper) {
            ASSERT_EQ(curve.present, 1) << (upper ? "upper" : "lower");
            const double tolerance = upper ? 5.0 : 7.0;
            for (int32_t x = px - ir / 4; x <= px + ir / 4; x += 2) {
                const double truth =
                    upper ? eyegen::UpperLidY(pose, x) : eyegen::LowerLidY(pose, x);
                EXPECT_NEAR(eyelid_row(curve, x), truth, tolerance)
                    << (upper ? "upper" : "lower") << " lid at column " << x << ", centre "
                    << pose.centreX << "," << pose.centreY << (c.fineMode ? " fine" : " coarse");
            }
        };
        check(lids.upper, true);
        check(lids.lower, false);
    }
}

TEST(LocateEyelidsTest, FullResolutionCurveIsTheSubsampledOneScaled) {
    const eyegen::Pose pose = OpenEye(320, 240, 38, 105, 80, 90);
    const std::vector<uint8_t> image = eyegen::EyeGenerator(3).RenderImage(pose);
    constexpr int32_t s = 3;
    std::vector<uint8_t> small((640 / s) * (480 / s));
    for (int32_t i = 0; i < 480 / s; ++i) {
        for (int32_t j = 0; j < 640 / s; ++j)
            small[i * (640 / s) + j] = image[(1 + i * s) * 640 + 1 + j * s];
    }
    TestArena arena;
    eyelid_record coarse{};
    ASSERT_EQ(extract_eyelid_edges(&arena.context, small.data(), 640 / s, 480 / s, 320 / s, 240 / s,
                                   38 / s, 105 / s, &coarse),
              0);
    eyelid_record full{};
    ASSERT_EQ(
        locate_eyelids(&arena.context, image.data(), 640, 480, false, 320, 240, 38, 105, &full), 0);
    ASSERT_EQ(coarse.upper.present, 1);
    for (const auto& [small_curve, full_curve] :
         {std::pair{coarse.upper, full.upper}, std::pair{coarse.lower, full.lower}}) {
        EXPECT_EQ(full_curve.present, small_curve.present);
        EXPECT_EQ(full_curve.constant, small_curve.constant * s);
        EXPECT_EQ(full_curve.linear, small_curve.linear);
        EXPECT_EQ(full_curve.quadratic, small_curve.quadratic / s);
    }
}

TEST(LocateEyelidsTest, RunsOutOfMemoryCleanly) {
    // From a room too small for anything up to one that fits the whole stage, every arena
    // shortage gives -100 and leaves the arena as it was.
    const eyegen::Pose pose = OpenEye(320, 240, 38, 105, 80, 90);
    const std::vector<uint8_t> image = eyegen::EyeGenerator(5).RenderImage(pose);
    bool succeeded = false;
    for (size_t bytes = 4096; bytes <= (4u << 20) && !succeeded; bytes = bytes * 5 / 4) {
        TestArena arena(bytes);
        const size_t before = arena.LargestBlock();
        eyelid_record lids{};
        const int32_t result =
            locate_eyelids(&arena.context, image.data(), 640, 480, true, 320, 240, 38, 105, &lids);
        ASSERT_TRUE(result == 0 || result == -100) << result << " with " << bytes;
        succeeded = result == 0;
        EXPECT_EQ(arena.LargestBlock(), before) << bytes;
    }
    EXPECT_TRUE(succeeded);
}

}  // namespace
}  // namespace voq3
