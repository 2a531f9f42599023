#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "EyeGen.h"
#include "PupilRegion.h"
#include "StageTesting.h"
#include "Stages.h"

namespace voq3 {
namespace {

struct Work : testing::StageArena {
    explicit Work(size_t bytes = 1 << 20) : StageArena(bytes) {}
};

TEST(PolarTables, RoundedCircleOffsets) {
    for (int r = 0; r < kPolarWidth; ++r) {
        for (int k = 0; k < 64; ++k) {
            const double angle = k * std::numbers::pi / 32;
            EXPECT_EQ(polar_x_table[r][k], std::lround(r * std::cos(angle))) << r << " " << k;
            EXPECT_EQ(polar_y_table[r][k], std::lround(r * std::sin(angle))) << r << " " << k;
        }
    }
    // Angle index 16 points straight down the image.
    EXPECT_EQ(polar_x_table[20][16], 0);
    EXPECT_EQ(polar_y_table[20][16], 20);
}

TEST(ProfileFilters, KernelsPaddingAndArithmeticShift) {
    const int32_t* t64 = derivative64_kernel.taps;
    EXPECT_EQ(derivative64_kernel.length, 64);
    EXPECT_EQ(derivative64_kernel.shift, 10);
    EXPECT_EQ(t64[0], -11);
    EXPECT_EQ(t64[31], -999);
    EXPECT_EQ(t64[32], 999);
    EXPECT_EQ(t64[63], 11);

    std::vector<int32_t> buffer(32 + 256 + 256, -7);
    int32_t* profile = buffer.data() + 32;
    for (int k = 0; k < 256; ++k) profile[k] = k < 128 ? 3 : 9;
    pad_profile(profile, 256, 8);
    EXPECT_EQ(profile[-8], 3);
    EXPECT_EQ(profile[-9], -7);
    EXPECT_EQ(profile[263], 9);
    EXPECT_EQ(profile[264], -7);

    // Impulse response: out[k] = tap[k0 - k + 8] >> 8, rounding toward minus infinity.
    std::fill(buffer.begin(), buffer.end(), 0);
    profile[100] = 256;
    std::vector<int32_t> out(256);
    convolve_profile(profile, 256, derivative16_kernel, out.data());
    EXPECT_EQ(out[100], 980);
    EXPECT_EQ(out[101], -980);
    EXPECT_EQ(out[108], -11);
    EXPECT_EQ(out[93], 11);
    EXPECT_EQ(out[92], 0);
    EXPECT_EQ(out[109], 0);
    profile[100] = 1;
    convolve_profile(profile, 256, derivative16_kernel, out.data());
    EXPECT_EQ(out[101], -4);  // -980 / 256 = -3.8
    EXPECT_EQ(out[100], 3);

    // The ends read the padding: a padded constant profile gives zero everywhere.
    std::fill(profile, profile + 256, 50);
    pad_profile(profile, 256, 32);
    convolve_profile(profile, 256, derivative64_kernel, out.data());
    EXPECT_EQ(out, std::vector<int32_t>(256, 0));
}

TEST(WeightedCentroid, IndexOfTheMassOrNoThreshold) {
    struct Case {
        std::vector<int32_t> values;
        int32_t expected;
    } cases[] = {
        {{0, 0, 5}, 2}, {{7}, 0},       {{1, 1}, 0}, {{1, 1, 1, 1}, 1},
        {{-3, 1}, -1},  {{3, -3}, -59}, {{0}, -59},  {{-5, -5, -5}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(weighted_centroid(c.values.data(), c.values.data() + c.values.size() - 1),
                  c.expected);
    }
}

// A histogram record over its own buffers.
struct Histogram {
    Histogram() : bins(256), profiles(4, std::vector<int32_t>(32 + 256 + 256)) {
        record.bins = bins.data();
        record.cumulative = profiles[0].data() + 32;
        record.filtered1 = profiles[1].data() + 32;
        record.filtered2 = profiles[2].data() + 32;
        record.filtered3 = profiles[3].data() + 32;
    }
    int32_t Threshold(uint8_t* t) { return histogram_threshold(&record, t); }
    std::vector<int32_t> bins;
    std::vector<std::vector<int32_t>> profiles;
    histogram_record record{};
};

TEST(HistogramThreshold, RefusesLowContrast) {
    struct Case {
        std::vector<std::pair<int, int>> samples;  // value, count
        int32_t expected;
    } cases[] = {
        {{{0, 672}}, -51},                // nothing counted: value 0 is left out
        {{{100, 672}}, -51},              // one grey level
        {{{100, 300}, {115, 372}}, -51},  // 1 % and 90 % points 15 levels apart
        {{{100, 300}, {116, 372}}, 0},
        {{{0, 600}, {100, 36}, {115, 36}}, -51},  // the zeros do not widen the spread
    };
    for (const Case& c : cases) {
        Histogram h;
        for (auto [value, count] : c.samples) h.bins[value] += count;
        uint8_t t = 0;
        EXPECT_EQ(h.Threshold(&t), c.expected);
    }
}

TEST(HistogramThreshold, TakesTheLowerFlankOfTheDarkestMode) {
    // The threshold sits halfway from where the darkest mode's curvature turns negative to its
    // centroid; as entry k counts the values up to k + 1, a dark mode of one grey level ends
    // one level above the threshold.
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> samples;  // value, count
        int32_t result;
        int threshold;
    } cases[] = {
        {"one dark level", {{20, 300}, {100, 10}, {200, 362}}, 0, 19},
        {"dark 25..31, bright 150..172", {}, 0, 26},
        {"pupil, iris and sclera", {}, 0, 15},
        // The mode at 1 meets the padding unbent; the one at 252 has no convex side after it.
        {"modes at the ends", {{1, 336}, {252, 336}}, -59, -1},
        // The few samples at 84 bend the curvature negative for three levels only: that run holds
        // the place until the four-level run of the large mode at 112 replaces it (from the plain
        // model of MeasuresModel.h; a run of three accepted would give 83).
        {"a short run at a small dark mode", {{84, 39}, {112, 633}}, 0, 109},
    };
    for (int i = 0; i < 200; ++i) cases[1].samples.push_back({25 + i % 7, 1});
    for (int i = 0; i < 472; ++i) cases[1].samples.push_back({150 + i % 23, 1});
    for (int i = 0; i < 150; ++i) cases[2].samples.push_back({14 + i % 9, 1});
    for (int i = 0; i < 400; ++i) cases[2].samples.push_back({90 + i % 50, 1});
    for (int i = 0; i < 122; ++i) cases[2].samples.push_back({180 + i % 30, 1});
    for (const Case& c : cases) {
        Histogram h;
        for (auto [value, count] : c.samples) h.bins[value] += count;
        uint8_t t = 0;
        ASSERT_EQ(h.Threshold(&t), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(t, c.threshold) << c.name;
        }
    }
}

// 21 x 32 images drawn as text: '#' dark, '.' background; missing rows are background.
std::vector<uint8_t> Draw(const std::vector<std::string>& rows, uint8_t on = 255) {
    std::vector<uint8_t> image(kPolarWidth * kPolarHeight, 0);
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x)
            if (rows[y][x] == '#') image[y * kPolarWidth + x] = on;
    return image;
}

struct Labelling {
    explicit Labelling(std::vector<uint8_t> binaryImage, int32_t w = kPolarWidth,
                       int32_t h = kPolarHeight)
        : binary(std::move(binaryImage)),
          labels(binary.size(), 0xEE),
          bordered(size_t(w + 2) * (h + 2), -1),
          parent(kLabelCapacity),
          size(kLabelCapacity, 1),
          resolution(256) {
        for (int i = 0; i < kLabelCapacity; ++i) parent[i] = i;
        record = {binary.data(),    labels.data(), w,           h,
                  bordered.data(),  parent.data(), size.data(), kLabelCapacity,
                  resolution.data()};
    }
    std::set<uint8_t> Components() const {
        std::set<uint8_t> roots(labels.begin(), labels.end());
        roots.erase(0);
        return roots;
    }
    uint8_t At(int x, int y) const { return labels[size_t(y) * record.width + x]; }
    std::vector<uint8_t> binary, labels;
    std::vector<int32_t> bordered, parent, size;
    std::vector<uint8_t> resolution;
    label_record record{};
};

TEST(LabelComponents, EightConnectedComponentsGetOneRootLabel) {
    Labelling l(Draw({
        "#....#.#.............", ".#...#.#.............",
        "..#..###.............",  // a U: two provisional labels merged
        ".....................", "..........#..........", "...........#.........",
        "..........#.........#",  // a zigzag joined only at corners; a pixel on the last column
    }));
    ASSERT_EQ(label_components(&l.record), 0);
    EXPECT_EQ(l.Components().size(), 4u);
    EXPECT_EQ(l.At(0, 0), l.At(2, 2));  // diagonal
    EXPECT_EQ(l.At(5, 0), l.At(7, 0));  // the U's arms
    EXPECT_EQ(l.At(10, 4), l.At(10, 6));
    EXPECT_NE(l.At(0, 0), l.At(5, 0));
    EXPECT_NE(l.At(10, 4), l.At(20, 6));
    EXPECT_EQ(l.At(1, 0), 0);
    EXPECT_EQ(l.At(20, 31), 0);
}

TEST(LabelComponents, IsolatedPixelsUpToTheCapacity) {
    // Every other pixel of every other row: 11 x 16 = 176 components, the most a polar image
    // can hold.
    std::vector<uint8_t> dots(kPolarWidth * kPolarHeight, 0);
    for (int y = 0; y < kPolarHeight; y += 2)
        for (int x = 0; x < kPolarWidth; x += 2) dots[y * kPolarWidth + x] = 255;
    Labelling polar(dots);
    ASSERT_EQ(label_components(&polar.record), 0);
    EXPECT_EQ(polar.Components().size(), 176u);

    // A larger image runs out of provisional labels at the 300th.
    const int32_t w = 35, h = 34;  // 18 x 17 = 306 dots
    std::vector<uint8_t> many(size_t(w) * h, 0);
    for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2) many[size_t(y) * w + x] = 255;
    Labelling large(many, w, h);
    EXPECT_EQ(label_components(&large.record), -1);
}

TEST(FirstNonzeroColumn, SmallestColumnInAnyRowOrWidth) {
    EXPECT_EQ(first_nonzero_column(Draw({}).data(), kPolarWidth, kPolarHeight), kPolarWidth);
    std::vector<uint8_t> image = Draw({"", "", ".........#", "....#"});
    EXPECT_EQ(first_nonzero_column(image.data(), kPolarWidth, kPolarHeight), 4);
    image[31 * kPolarWidth + 0] = 3;
    EXPECT_EQ(first_nonzero_column(image.data(), kPolarWidth, kPolarHeight), 0);
}

// A polar image: the given dark pixels 0, which is dark whatever the threshold; iris-like
// samples 130..169 elsewhere, with a few at 10 that pin the threshold at 9 (just under the
// lowest counted grey level), so no iris sample is taken for dark.
std::vector<uint8_t> Polar(const std::vector<std::string>& rows) {
    std::vector<uint8_t> polar(kPolarWidth * kPolarHeight);
    const std::vector<uint8_t> dark = Draw(rows);
    for (size_t i = 0; i < polar.size(); ++i)
        polar[i] = dark[i] != 0 ? 0 : i % 30 == 7 ? 10 : uint8_t(130 + i * 7 % 40);
    return polar;
}

std::vector<std::string> Rows(const std::string& row, int count) {
    return std::vector<std::string>(size_t(count), row);
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CheckPolarRegion, InnerDarkRegionMustStartTwoStepsBeforeAnyRimRegion) {
    const std::string pupil = "######...............";
    const std::string none = ".....................";
    struct Case {
        const char* name;
        std::vector<std::string> rows;
        int32_t expected;
    } cases[] = {
        {"pupil only", Rows(pupil, 32), 0},
        {"pupil and lid from step 2",
         Concat(Rows("..###################", 6), Concat(Rows(none, 2), Rows(pupil, 24))), 0},
        {"pupil and lid from step 1",
         Concat(Rows(".####################", 6), Concat(Rows(none, 2), Rows(pupil, 24))), -54},
        {"pupil reaching the rim",
         Concat(Rows("#####################", 16), Rows("######...............", 16)), -54},
        {"pupil joined to the lid", Concat(Rows("..###################", 6), Rows(pupil, 26)), -54},
        {"no dark region but a lid", Concat(Rows("..............#######", 8), Rows(none, 24)), -54},
        {"inner region starting at step 3 before a lid at step 5",
         Concat(Rows(".....################", 6), Concat(Rows(none, 2), Rows("...####", 24))), 0},
        {"inner region starting at step 4 before a lid at step 5",
         Concat(Rows(".....################", 6), Concat(Rows(none, 2), Rows("....###", 24))), -54},
    };
    for (const Case& c : cases) {
        Work work;
        pupil_region_work region;
        ASSERT_EQ(init_pupil_region_work(&work.context, &region, 640, 480, 4, 32, 21), 0);
        const std::vector<uint8_t> polar = Polar(c.rows);
        std::copy(polar.begin(), polar.end(), region.polar);
        EXPECT_EQ(check_polar_region(&region), c.expected) << c.name;
        for (size_t i = 0; i < polar.size(); ++i)  // the premise: dark is exactly the drawing
            ASSERT_EQ(region.binary[i], polar[i] == 0 ? 255 : 0) << c.name << " " << i;
        release_pupil_region_work(&region);
    }
}

TEST(CheckPolarRegion, FlatSamplesHaveTooLittleContrast) {
    for (uint8_t grey : {0, 90, 255}) {
        Work work;
        pupil_region_work region;
        ASSERT_EQ(init_pupil_region_work(&work.context, &region, 640, 480, 4, 32, 21), 0);
        std::fill_n(region.polar, 672, grey);
        EXPECT_EQ(check_polar_region(&region), -51) << int(grey);
        release_pupil_region_work(&region);
    }
}

TEST(CheckPupilRegion, SamplesTheLowerHalfDiscInStepsRowsFromTheRight) {
    // Bright image with a dark column running straight down from the centre: with step 3 the
    // polar row of angle index 16 (row 15) samples it at every radius.
    std::vector<uint8_t> image(640 * 480, 200);
    const int32_t cx = 300, cy = 201;  // multiples of the step
    for (int y = cy; y < 480; ++y) image[size_t(y) * 640 + cx] = 10;
    Work work;
    pupil_region_work region;
    ASSERT_EQ(init_pupil_region_work(&work.context, &region, 640, 480, 3, 32, 21), 0);
    region.image = image.data();
    check_pupil_region(&region, cx + 2, cy + 1);  // the centre is taken in whole steps
    for (int r = 0; r < kPolarWidth; ++r) {
        EXPECT_EQ(region.polar[15 * kPolarWidth + r], 10) << r;
        EXPECT_EQ(region.polar[31 * kPolarWidth + r], r == 0 ? 10 : 200) << r;  // angle 0: +x
    }
    release_pupil_region_work(&region);

    // Centre at the right border: the half towards +x lies outside and reads 255.
    ASSERT_EQ(init_pupil_region_work(&work.context, &region, 640, 480, 3, 32, 21), 0);
    region.image = image.data();
    check_pupil_region(&region, 639, 201);
    EXPECT_EQ(region.polar[31 * kPolarWidth + 20], 255);
    EXPECT_EQ(region.polar[0 * kPolarWidth + 20], 200);  // angle index 31, almost -x
    release_pupil_region_work(&region);
}

TEST(VerifyPupilRegion, PassesOnOpenEyesAndFailsOnFlatImagesAndOffPupilCentres) {
    const eyegen::EyeGenerator eye(7);
    eyegen::Pose open;
    Work work;
    EXPECT_EQ(
        verify_pupil_region(&work.context, eye.RenderImage(open).data(), 640, 480, 320, 240, 105),
        0);
    for (uint64_t seed : {2u, 5u, 13u, 40u}) {
        const eyegen::Pose pose = eyegen::RandomPose(seed);
        const std::vector<uint8_t> image = eyegen::EyeGenerator(seed).RenderImage(pose);
        EXPECT_EQ(verify_pupil_region(
                      &work.context, image.data(), 640, 480, int32_t(std::lround(pose.centreX)),
                      int32_t(std::lround(pose.centreY)), int32_t(std::lround(pose.irisRadius))),
                  0)
            << "seed " << seed;
    }

    const std::vector<uint8_t> flat(640 * 480, 128);
    EXPECT_EQ(verify_pupil_region(&work.context, flat.data(), 640, 480, 320, 240, 105), -51);

    // Centres that are no pupil: on the even skin above the eye, and on the upper lid, where
    // the lash line crosses the sampled disc's rim and what is dark inside starts no earlier
    // than one step before it.
    const std::vector<uint8_t> image = eye.RenderImage(open);
    EXPECT_EQ(verify_pupil_region(&work.context, image.data(), 640, 480, 320, 60, 105), -51);
    EXPECT_EQ(verify_pupil_region(&work.context, image.data(), 640, 480, 320, 95, 105), -54);
}

TEST(VerifyPupilRegion, ArenaExhaustedIsOutOfMemoryAndLeavesTheArenaReusable) {
    const std::vector<uint8_t> image = eyegen::EyeGenerator(7).RenderImage(eyegen::Pose{});
    Work tiny(6000);
    EXPECT_EQ(verify_pupil_region(&tiny.context, image.data(), 640, 480, 320, 240, 105),
              kOutOfMemory);
    // Everything taken before the failure went back: the largest block still fits.
    EXPECT_NE(arena_alloc(tiny.context.arena, 4800), nullptr);

    Work work;
    for (int i = 0; i < 3; ++i)  // buffers are returned after every run
        EXPECT_EQ(verify_pupil_region(&work.context, image.data(), 640, 480, 320, 240, 105), 0);
}

}  // namespace
}  // namespace voq3
