// Quality word: lid cover, saturation and occlusion of the iris annulus, packed into four bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Stages.h"

namespace voq3 {
namespace {

// A horizontal lid at the given row.
eyelid_curve FlatLid(int32_t row) {
    return eyelid_curve{1, row * 32, 0, 0};
}

segmentation_record Segmentation(circle_record circle, eyelid_curve upper = {},
                                 eyelid_curve lower = {}) {
    segmentation_record record{};
    record.qualityWord = 0x12345678;
    record.circle = circle;
    record.eyelids = eyelid_record{upper, lower};
    return record;
}

// Iris (100, 100) radius 60 around a pupil of radius 20, on a 200 x 200 image of grey 100.
constexpr circle_record kEye{100, 100, 20, 100, 100, 60};

TEST(QualityWordTest, NoIrisGivesAllOnes) {
    const std::vector<uint8_t> image(200 * 200, 100);
    for (int32_t radius : {0, -5}) {
        segmentation_record record = Segmentation({100, 100, 20, 100, 100, radius});
        EXPECT_EQ(compute_quality_word(image.data(), 200, 200, &record), 0);
        EXPECT_EQ(record.qualityWord, 0xFFFFFFFFu);
    }
}

TEST(QualityWordTest, CoverSaturationAndOcclusion) {
    std::vector<uint8_t> image(200 * 200, 100);
    struct Case {
        const char* what;
        eyelid_curve upper, lower;
        uint32_t word;
    };
    // The open annulus holds 10020 pixels: occlusion 100 - 10020 x 31 / 3200 = 3.
    const Case open[] = {
        {"no lids", {}, {}, 0x03000000},
        {"upper lid through the iris centre", FlatLid(100), {}, 0x34000032},
        {"upper lid at the iris top row", FlatLid(40), {}, 0x03000000},
        {"upper lid above the iris", FlatLid(30), {}, 0x03000000},
        {"lower lid through the iris centre", {}, FlatLid(100), 0x34003200},
        {"lower lid at the iris bottom row", {}, FlatLid(160), 0x03000000},
        // Lids crossed over: no column keeps a row, nothing is visible (saturation 255,
        // occlusion 100), and each lid reaches 50 pixels past the centre: 50 + 41.
        {"lids leaving no rows", FlatLid(150), FlatLid(50), 0x64FF5B5B},
        // A cover above 255 is packed as computed, into the next byte: 50 + 500 = 0x226.
        {"upper lid far below the iris", FlatLid(700), {}, 0x64FF0226},
    };
    for (const Case& c : open) {
        segmentation_record record = Segmentation(kEye, c.upper, c.lower);
        EXPECT_EQ(compute_quality_word(image.data(), 200, 200, &record), 0) << c.what;
        EXPECT_EQ(record.qualityWord, c.word) << c.what;
    }

    // 200 pixels of 250 count as saturated (1 per cent), 100 of 249 do not; occlusion counts
    // only the unsaturated visible pixels: 100 - 9820 x 31 / 3200 = 5.
    for (int32_t y = 95; y <= 104; ++y) {
        for (int32_t x = 125; x <= 144; ++x) image[y * 200 + x] = 250;
        for (int32_t x = 60; x <= 69; ++x) image[y * 200 + x] = 249;
    }
    segmentation_record record = Segmentation(kEye);
    EXPECT_EQ(compute_quality_word(image.data(), 200, 200, &record), 0);
    EXPECT_EQ(record.qualityWord, 0x05010000u);
}

TEST(QualityWordTest, SaturationNeedsAHundredVisiblePixels) {
    // One column of saturated pixels, all inside a large iris whose pupil lies far away: the
    // image height decides how many are visible.
    const std::vector<uint8_t> image(100, 255);
    const circle_record column{-1000, -1000, 0, 0, 50, 200};
    segmentation_record record = Segmentation(column);
    EXPECT_EQ(compute_quality_word(image.data(), 1, 99, &record), 0);
    EXPECT_EQ(record.qualityWord, 0x64FF0000u);
    record = Segmentation(column);
    EXPECT_EQ(compute_quality_word(image.data(), 1, 100, &record), 0);
    EXPECT_EQ(record.qualityWord, 0x64640000u);
}

TEST(QualityWordTest, NegativeOcclusionFailsButKeepsTheWord) {
    // A pupil outside the iris leaves the whole disc visible: 1245 pixels against an annulus of
    // 400 - 225 gives occlusion 100 - 220 = -120.
    const std::vector<uint8_t> image(200 * 200, 100);
    segmentation_record record = Segmentation({1000, 1000, 15, 100, 100, 20});
    EXPECT_EQ(compute_quality_word(image.data(), 200, 200, &record), -98);
    EXPECT_EQ(record.qualityWord, 0x88000000u);
}

TEST(QualityWordTest, AnnulusWithoutAreaCountsAsFullyOccluded) {
    // A pupil as large as the iris: the annulus area is 0, which would divide by zero.
    const std::vector<uint8_t> image(200 * 200, 100);
    segmentation_record record = Segmentation({150, 100, 30, 100, 100, 30});
    EXPECT_EQ(compute_quality_word(image.data(), 200, 200, &record), 0);
    EXPECT_EQ(record.qualityWord >> 24, 100u);
}

}  // namespace
}  // namespace voq3
