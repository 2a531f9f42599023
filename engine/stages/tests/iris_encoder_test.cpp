#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "IrisEncoder.h"
#include "StageTesting.h"
#include "arena.h"
#include "compare.h"

namespace voq3 {
namespace {

class EncoderTest : public testing::StageArenaTest<size_t{1} << 20> {};

struct Normalised {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(256 * 50, 0);
    std::vector<uint8_t*> rows;
    Normalised() {
        for (int32_t y = 0; y < 50; ++y) rows.push_back(pixels.data() + y * 256);
    }
    explicit Normalised(uint8_t value) : Normalised() { pixels.assign(pixels.size(), value); }
    uint8_t& at(int32_t x, int32_t y) { return rows[y][x]; }
    row_image view() { return rows.data(); }
};

// A textured image: smooth random blobs, so every filter sees structure.
Normalised Textured(uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> coarse(14 * 64);
    for (int32_t& v : coarse) v = static_cast<int32_t>(rng() % 200) + 20;
    Normalised image;
    for (int32_t y = 0; y < 50; ++y) {
        for (int32_t x = 0; x < 256; ++x) {
            const int32_t v =
                (coarse[(y / 4) * 64 + x / 4] + coarse[(y / 4) * 64 + (x / 4 + 1) % 64] +
                 coarse[(y / 4 + 1) * 64 + x / 4]) /
                3;
            image.at(x, y) = static_cast<uint8_t>(v + static_cast<int32_t>(rng() % 9) - 4);
        }
    }
    return image;
}

bool Bit(const uint8_t* block, int32_t i, int32_t t) {
    return (block[i] >> (7 - t) & 1) != 0;
}

TEST(FilterBank, KernelsArePointAntisymmetricWithTheirListedCorners) {
    const int32_t sizes[10][2] = {{5, 5}, {4, 6}, {5, 5},  {3, 4}, {8, 11},
                                  {4, 3}, {3, 5}, {12, 9}, {5, 6}, {5, 6}};
    for (int32_t f = 0; f < kFilterCount; ++f) {
        EXPECT_EQ(filter_bank[f].rows, sizes[f][0]);
        EXPECT_EQ(filter_bank[f].halfWidth, sizes[f][1]);
    }
    // Spot values from the first stored row, the centre row and their mirrors.
    EXPECT_EQ(filter_weight(filter_bank[0], -5, -5), 190);
    EXPECT_EQ(filter_weight(filter_bank[0], 5, 5), -190);
    EXPECT_EQ(filter_weight(filter_bank[4], -8, 11), 36);
    EXPECT_EQ(filter_weight(filter_bank[4], 0, 11), -561);
    EXPECT_EQ(filter_weight(filter_bank[4], 0, -11), 561);
    EXPECT_EQ(filter_weight(filter_bank[7], -12, 9), -201);
    EXPECT_EQ(filter_weight(filter_bank[7], 12, -9), 201);
    EXPECT_EQ(filter_weight(filter_bank[9], 0, 6), -41);
    EXPECT_EQ(filter_weight(filter_bank[3], -1, 4), -615);
    EXPECT_EQ(filter_weight(filter_bank[5], 0, 0), 0);
}

TEST_F(EncoderTest, AllInvalidImageGivesAnEmptyMaskAndNoCode) {
    Normalised image(255);
    std::vector<uint8_t> code(kCodeBufferSize, 0xAA);
    EXPECT_EQ(encode_iris_code(&context, image.view(), 256, 50, code.data()), -1);
    for (size_t i = 0; i < 1408; ++i) ASSERT_EQ(code[i], 0) << i;
    // Zeroed up to 2303; the protection's tag room and later bytes are the caller's.
    EXPECT_EQ(code[2303], 0);
    EXPECT_EQ(code[2304], 0xAA);
}

TEST_F(EncoderTest, UniformImageIsFlatWhereTheSmoothingKeepsItUniform) {
    Normalised black(0);
    std::vector<uint8_t> code(kCodeBufferSize, 0);
    EXPECT_EQ(encode_iris_code(&context, black.view(), 256, 50, code.data()), -1);
    for (size_t i = 1280; i < 1408; ++i) ASSERT_EQ(code[i], 0xFF) << i;
    for (size_t i = 0; i < 1280; ++i) ASSERT_EQ(code[i], 0) << i;

    // The smoothing drops the kernel rows beyond the image without rescaling, so a uniform grey
    // comes out darker in the two rows at each edge: not flat, and a code is made.
    Normalised grey(128);
    EXPECT_EQ(encode_iris_code(&context, grey.view(), 256, 50, code.data()), 1408);
}

TEST_F(EncoderTest, TexturedImageGivesCodeMaskAndTransitions) {
    Normalised image = Textured(3);
    // Invalid samples at two code positions: row 7 (t = 1) of column 21 (byte 10) and all of
    // column 201 (byte 100).
    image.at(21, 7) = 255;
    for (int32_t y = 0; y < 50; ++y) image.at(201, y) = 255;
    std::vector<uint8_t> code(kCodeBufferSize, 0);
    ASSERT_EQ(encode_iris_code(&context, image.view(), 256, 50, code.data()), 1408);

    const uint8_t* mask = code.data() + kMaskBlockOffset;
    EXPECT_FALSE(Bit(mask, 10, 1));
    EXPECT_TRUE(Bit(mask, 10, 0));
    EXPECT_EQ(mask[100], 0);
    int32_t ones = 0;
    for (size_t i = 0; i < 1280; ++i) ones += __builtin_popcount(code[i]);
    EXPECT_GT(ones, 1280 * 8 / 4);
    EXPECT_LT(ones, 1280 * 8 * 3 / 4);
    for (int32_t f = 0; f < kFilterCount; ++f) {
        uint8_t expected[kBlockSize];
        mark_transition_bits(code.data() + f * kBlockSize, expected);
        EXPECT_EQ(0, std::memcmp(expected, code.data() + kTransitionBlocksOffset + f * kBlockSize,
                                 kBlockSize))
            << f;
    }
    for (size_t i = 1408; i < 1536; ++i) ASSERT_EQ(code[i], 0) << i;
}

TEST_F(EncoderTest, ReportsAnExhaustedArena) {
    Normalised image = Textured(4);
    std::vector<uint8_t> code(kCodeBufferSize, 0);
    // No room for the saved copy; room for it but not for the smoothing plane.
    for (size_t bytes : {size_t{8} << 10, size_t{16} << 10}) {
        UseArena(bytes);
        Normalised copy = image;
        copy.rows.clear();
        for (int32_t y = 0; y < 50; ++y) copy.rows.push_back(copy.pixels.data() + y * 256);
        EXPECT_EQ(encode_iris_code(&context, copy.view(), 256, 50, code.data()), -100) << bytes;
    }
}

TEST_F(EncoderTest, ZeroResponseOfAnyFilterClearsThePositionForAll) {
    // An image that changes only down the rows: the filters that are odd across columns (F0, F3,
    // F5, F8) answer 0 everywhere, the oriented ones do not.
    Normalised image;
    for (int32_t y = 0; y < 50; ++y) std::memset(image.rows[y], 40 + 4 * y, 256);
    std::vector<uint8_t> padded(50 * kPaddedStride);
    build_padded_image(image.view(), padded.data());
    std::vector<uint8_t> code(kCodeBufferSize, 0);
    std::memset(code.data() + kMaskBlockOffset, 0xFF, kBlockSize);
    apply_filter_bank(&context, padded.data(), kPaddedStride, code.data());

    for (size_t i = 0; i < kBlockSize; ++i) ASSERT_EQ(code[kMaskBlockOffset + i], 0) << i;
    for (int32_t f : {0, 3, 5, 8}) {
        for (size_t i = 0; i < kBlockSize; ++i) ASSERT_EQ(code[f * kBlockSize + i], 0) << f;
    }
    int32_t oriented = 0;
    for (int32_t f : {1, 2, 4, 6, 7, 9}) {
        for (size_t i = 0; i < kBlockSize; ++i) oriented += code[f * kBlockSize + i] != 0;
    }
    EXPECT_GT(oriented, 0);
}

TEST_F(EncoderTest, KernelRowsBeyondTheImageAreDroppedInPairs) {
    // One bright pixel at (row, column 41 + dx), where F7's weight K(dy, dx) is positive: F7's
    // code bit at (code row, column 41 = byte 20) is set only when that kernel row is used.
    struct Case {
        int32_t t, row, dx;
        bool set;
    };
    const Case cases[] = {
        {0, 4, 9, true},    // row 2, dy +2: used
        {0, 14, 9, false},  // row 2, dy +12: beyond |dy| <= 2
        {1, 14, 9, true},   // row 7, dy +7: used
        {1, 15, 9, false},  // row 7, dy +8: beyond |dy| <= 7
        {7, 49, 9, true},   // row 37, dy +12: the whole kernel
        {7, 25, 0, true},   // row 37, dy -12
    };
    for (const Case& c : cases) {
        ASSERT_GT(filter_weight(filter_bank[7], c.row - (2 + 5 * c.t), c.dx), 0);
        Normalised image;
        image.at(41 + c.dx, c.row) = 200;
        std::vector<uint8_t> padded(50 * kPaddedStride);
        build_padded_image(image.view(), padded.data());
        std::vector<uint8_t> code(kCodeBufferSize, 0);
        apply_filter_bank(&context, padded.data(), kPaddedStride, code.data());
        EXPECT_EQ(Bit(code.data() + 7 * kBlockSize, 20, c.t), c.set)
            << "row " << c.row << " dx " << c.dx;
    }
}

TEST_F(EncoderTest, ColumnsWrapAround) {
    // F4 at column 1 reaches columns 246..255 and 0..12. A pixel at column 248 (dx -9, where
    // K(0, -9) = 279 > 0) sets F4's bit at byte 0, row 2; one at column 13 is out of reach.
    for (auto [column, set] : {std::pair{248, true}, std::pair{13, false}}) {
        Normalised image;
        image.at(column, 2) = 200;
        std::vector<uint8_t> padded(50 * kPaddedStride);
        build_padded_image(image.view(), padded.data());
        std::vector<uint8_t> code(kCodeBufferSize, 0);
        apply_filter_bank(&context, padded.data(), kPaddedStride, code.data());
        EXPECT_EQ(Bit(code.data() + 4 * kBlockSize, 0, 0), set) << column;
    }
    Normalised image = Textured(5);
    std::vector<uint8_t> padded(50 * kPaddedStride);
    build_padded_image(image.view(), padded.data());
    EXPECT_EQ(0, std::memcmp(padded.data(), image.rows[0] + 241, 15));
    EXPECT_EQ(0, std::memcmp(padded.data() + 15, image.rows[0], 256));
    EXPECT_EQ(0, std::memcmp(padded.data() + 271, image.rows[0], 15));
}

TEST(ContrastGain, ZeroBelowTheMeanAndFullFromAboutTwoFifthsOfTheRange) {
    struct Case {
        int32_t difference, mean, range, gain;
    };
    const Case cases[] = {
        {3, 10, 100, 0},     {10, 10, 100, 0},   {11, 10, 100, 10},
        {30, 10, 100, 255},  {50, 10, 100, 510}, {51, 10, 100, 512},
        {110, 10, 100, 512}, {0, 0, 1, 0},       {1, 0, 1, 512},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contrast_gain(c.difference, c.mean, c.range), c.gain) << c.difference;
    }
}

TEST_F(EncoderTest, BoxBlurWrapsColumnsAndDropsMissingRows) {
    Normalised image;
    image.at(0, 0) = 250;  // window of (0, 0) with radius 1: rows 0..1, columns 255, 0, 1
    ASSERT_EQ(box_blur_wrapped(&context, 256, 50, image.view(), 1), 0);
    EXPECT_EQ(image.at(0, 0), 250 / 6);
    EXPECT_EQ(image.at(255, 1), 250 / 9);
    EXPECT_EQ(image.at(1, 0), 250 / 6);
    EXPECT_EQ(image.at(2, 0), 0);
    EXPECT_EQ(image.at(0, 2), 0);
}

TEST_F(EncoderTest, SmoothingStretchesValidPixelsToTheFullRange) {
    Normalised image = Textured(6);
    image.at(100, 20) = 255;
    ASSERT_EQ(smooth_and_stretch(&context, image.view(), 256, 50, 5, 5), 0);
    int32_t lo = 255, hi = 0;
    for (int32_t y = 0; y < 50; ++y) {
        for (int32_t x = 0; x < 256; ++x) {
            if (x == 100 && y == 20) continue;
            lo = std::min<int32_t>(lo, image.at(x, y));
            hi = std::max<int32_t>(hi, image.at(x, y));
        }
    }
    EXPECT_EQ(image.at(100, 20), 255);
    EXPECT_EQ(lo, 0);
    EXPECT_GE(hi, 250);
}

}  // namespace
}  // namespace voq3
