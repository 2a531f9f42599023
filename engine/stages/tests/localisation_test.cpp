#include "Localisation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "EyeGen.h"
#include "StageTesting.h"

namespace voq3 {
namespace {

constexpr size_t kFineWorkingSet = 0xF00000;

struct Work : testing::StageArena {
    explicit Work(size_t bytes = kFineWorkingSet) : StageArena(bytes) {}
};

std::vector<uint8_t> Flat(int32_t w, int32_t h, uint8_t grey) {
    return std::vector<uint8_t>(size_t(w) * h, grey);
}

TEST(LocatePupilAndIris, FindsTheCirclesOfSyntheticEyes) {
    Work work;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        const eyegen::EyeGenerator eye(seed);
        // Poses near the image corners too: the pupil crop then starts at column and row 0, or
        // stops short of the last column and row.
        std::vector<eyegen::Pose> poses = {eyegen::RandomPose(seed * 7 + 3)};
        eyegen::Pose corner;
        corner.pupilRadius = 30;
        corner.irisRadius = 90;
        corner.centreX = seed % 2 ? 40 : 600;
        corner.centreY = seed % 2 ? 40 : 440;
        poses.push_back(corner);
        for (const eyegen::Pose& pose : poses) {
            const std::vector<uint8_t> image = eye.RenderImage(pose);
            for (bool fineMode : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << "seed " << seed << " at " << pose.centreX << "," << pose.centreY
                             << (fineMode ? " fine" : " coarse"));
                circle_record circle{};
                ASSERT_EQ(locate_pupil_and_iris(&work.context, image.data(), eyegen::kImageWidth,
                                                eyegen::kImageHeight, fineMode, &circle),
                          0);
                EXPECT_NEAR(circle.pupilX, pose.centreX, 2);
                EXPECT_NEAR(circle.pupilY, pose.centreY, 2);
                EXPECT_NEAR(circle.pupilRadius, pose.pupilRadius, 2);
                // The limbus is soft and its peak search smooths over 21 radii.
                EXPECT_NEAR(circle.irisRadius, pose.irisRadius, 8);
                EXPECT_EQ(circle.irisX, circle.pupilX);
                EXPECT_EQ(circle.irisY, circle.pupilY);
            }
        }
    }
}

TEST(LocatePupilAndIris, RefusesImagesTooSmallToSearch) {
    struct Case {
        int32_t size;
        bool fineMode;
        bool tooSmall;
    } cases[] = {{60, false, true}, {63, false, false}, {41, true, true},
                 {42, true, false}, {1, false, true},   {0, true, true}};
    for (auto c : cases) {
        Work work;
        const std::vector<uint8_t> image = Flat(std::max(c.size, 1), std::max(c.size, 1), 120);
        circle_record circle{};
        const int32_t rc =
            locate_pupil_and_iris(&work.context, image.data(), c.size, c.size, c.fineMode, &circle);
        if (c.tooSmall) {
            EXPECT_EQ(rc, -6) << c.size;
        } else {
            // Large enough to search; a flat image then has no pupil.
            EXPECT_NE(rc, -6) << c.size;
            EXPECT_LT(rc, 0) << c.size;
        }
    }
}

TEST(LocatePupilAndIris, NullImageGivesMinus99) {
    Work work;
    circle_record circle{};
    EXPECT_EQ(locate_pupil_and_iris(&work.context, nullptr, 640, 480, true, &circle), -99);
}

TEST(LocatePupilAndIris, PupilWithoutAnIrisAroundItFails) {
    // A dark disc on a flat surround: the pupil is found, no limbus is, and an iris radius of 0
    // fails the final check.
    const int32_t w = 640, h = 480;
    std::vector<uint8_t> image = testing::Disc(w, h, 320, 240, 40, 30, 150);
    for (bool fineMode : {false, true}) {
        Work work;
        circle_record circle{};
        EXPECT_EQ(locate_pupil_and_iris(&work.context, image.data(), w, h, fineMode, &circle), -5);
    }
}

// The smallest refined pupil each mode takes: 3 or less fails in fine mode, 5 or less in coarse
// mode, before the iris is looked for. The refinement searches from radius 9 or 15, so the stage's
// end is given the refined circle directly; a dark iris of radius 70 on white lies around it.
TEST(FindIrisAboutPupil, PupilsAtOrBelowTheModesSmallestFail) {
    const int32_t w = 300, h = 300;
    const std::vector<uint8_t> image = testing::Disc(w, h, 150, 150, 70, 90, 200);
    struct Case {
        bool fineMode;
        int32_t pupilRadius, rc;
    } cases[] = {{true, 3, -5}, {true, 4, 0}, {false, 5, -5}, {false, 6, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.fineMode ? "fine" : "coarse") << " pupil radius " << c.pupilRadius);
        const int32_t f = c.fineMode ? 2 : 3;
        const std::vector<uint8_t> edgeMask(size_t(w / f) * (h / f), 0);  // nothing excluded
        Work work;
        circle_record circle{150, 150, c.pupilRadius, 0, 0, 0};
        ASSERT_EQ(find_iris_about_pupil(&work.context, image.data(), w, h, c.fineMode,
                                        edgeMask.data(), 256, &circle),
                  c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(circle.irisX, 150);
        EXPECT_EQ(circle.irisY, 150);
        EXPECT_NEAR(circle.irisRadius, 70, 10);  // the peak search smooths over 21 radii
    }
}

TEST(LocatePupilAndIris, ShortArenaGivesMinus100AndLeavesNothingAllocated) {
    const std::vector<uint8_t> image = eyegen::EyeGenerator(3).RenderImage(eyegen::RandomPose(4));
    // From too small for the subsampled image, through the vote slices, to just enough.
    const size_t capacities[] = {40 << 10, 100 << 10, 300 << 10, 1 << 20,  13400000,
                                 13600000, 13750000,  13900000,  14100000, kFineWorkingSet};
    int32_t failures = 0;
    for (size_t capacity : capacities) {
        Work work(capacity);
        const size_t before = work.LargestBlock();
        circle_record circle{};
        const int32_t rc = locate_pupil_and_iris(&work.context, image.data(), eyegen::kImageWidth,
                                                 eyegen::kImageHeight, true, &circle);
        EXPECT_TRUE(rc == 0 || rc == -100) << capacity << ": " << rc;
        if (rc == -100) ++failures;
        EXPECT_EQ(work.LargestBlock(), before) << capacity;
    }
    EXPECT_GE(failures, 5);
    EXPECT_LT(failures, int32_t(std::size(capacities)));
}

TEST(FindReflectionLevel, SmallBrightRunAboveTheLevelOnly) {
    struct Case {
        const char* name;
        int32_t at255, atOther;
        uint8_t other;
        int32_t level;
    } cases[] = {
        // Smoothed over 17 levels, 300 pixels at 255 stay above 20 counts down to level 250.
        {"small spots: the level below their run", 300, 0, 0, 249},
        {"no bright population", 0, 0, 0, 256},
        {"bright run over a tenth of the pixels", 5000, 0, 0, 256},
        {"bright run reaching down to 240 or below", 300, 400, 244, 256},
    };
    for (auto& c : cases) {
        std::vector<uint8_t> image = Flat(100, 100, 100);
        for (int32_t i = 0; i < c.at255; ++i) image[i] = 255;
        for (int32_t i = 0; i < c.atOther; ++i) image[c.at255 + i] = c.other;
        Work work(1 << 20);
        int32_t level = -1;
        ASSERT_EQ(find_reflection_level(&work.context, image.data(), 100, 100, &level), 0)
            << c.name;
        EXPECT_EQ(level, c.level) << c.name;
    }
}

}  // namespace
}  // namespace voq3
