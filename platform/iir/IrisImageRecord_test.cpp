// The record packer: record layout around a decodable JP2 image, the target length as a hard
// bound, and the refusals.

#include "IrisImageRecord.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "EyeGen.h"
#include "Jp2TestDecode.h"

namespace {

// Half of the 640 x 480 rendered frame; Header writes the same size.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kSize = kWidth * kHeight;
// Overhead without a quality block; each block adds IIR_QUALITY_BLOCK_LENGTH.
constexpr size_t kOverhead = IIR_GENERAL_HEADER_LENGTH + IIR_REPRESENTATION_HEADER_LENGTH;

// Big-endian readers matching the packer's PutBe16 and PutBe32.
uint32_t Be16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// An input header for a 320 x 240, 8-bit JPEG 2000 image of the given type, with one quality
// block (score 87).
std::array<uint8_t, IIR_HEADER_LENGTH> Header(uint8_t imageType) {
    // Zero-initialised, so reserved bytes and unset fields are 0.
    std::array<uint8_t, IIR_HEADER_LENGTH> h{};
    std::memcpy(h.data(), "IIR", 4);
    h[12] = 3;
    h[14] = 1;
    h[17] = 1;
    h[18] = 1;
    // Bytes 24..32 all 0xFF, the unknown date; the test expects them back at representation bytes
    // 4..12.
    std::memset(h.data() + 24, 0xFF, 9);
    h[33] = 1;
    h[34] = 0x57;
    // Little-endian 0x4321 at bytes 35..36; bytes 37..38 stay 0, the quality algorithm ID.
    h[35] = 0x21;  // quality algorithm vendor 0x4321
    h[36] = 0x43;
    h[40] = 1;
    h[42] = 2;
    h[43] = imageType;
    h[44] = IIR_IMAGE_FORMAT_JPEG2000;
    h[48] = kWidth & 0xFF;
    h[49] = kWidth >> 8;
    h[50] = kHeight & 0xFF;
    h[51] = kHeight >> 8;
    h[52] = 8;
    h[54] = 90;  // range
    // Roll angle and its uncertainty as 0xFFFF each (bytes 56..59).
    std::memset(h.data() + 56, 0xFF, 4);
    // Bytes 60..61 little-endian, which reads as 0x1234.
    h[60] = 0x34;  // iris centre smallest x = 0x1234
    h[61] = 0x12;
    return h;
}

// The eye of a rendered 640 x 480 frame, halved to 320 x 240.
std::vector<uint8_t> EyeImage() {
    // A fixed seed so that every run packs the same picture.
    const eyegen::EyeGenerator generator(7);
    const std::vector<uint8_t> full = generator.RenderImage(eyegen::Pose{});
    std::vector<uint8_t> half(kSize);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // Keeps every second pixel of every second row, without averaging.
            half[static_cast<size_t>(y * kWidth + x)] =
                full[static_cast<size_t>(2 * y * 640 + 2 * x)];
        }
    }
    return half;
}

std::vector<uint8_t> Noise() {
    // A fixed seed; noise compresses worst, so tight targets may end in IIR_ERR_TOO_LARGE.
    std::mt19937 random(11);
    std::vector<uint8_t> image(kSize);
    for (uint8_t& p : image) p = static_cast<uint8_t>(random());
    return image;
}

TEST(IirPack, RecordCarriesTheHeaderValuesAndADecodableImage) {
    const std::vector<uint8_t> eye = EyeImage();
    struct Case {
        uint8_t type;
        uint8_t qualityBlocks;
    };
    // Types 3 and 7 with a quality block, and 7 without one, which moves the fields after it 5
    // bytes earlier.
    for (const Case c : {Case{3, 1}, Case{7, 1}, Case{7, 0}}) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.qualityBlocks));
        auto header = Header(c.type);
        header[33] = c.qualityBlocks;
        // 0xEE filler exposes any byte written beyond the reported length.
        std::vector<uint8_t> out(1000000, 0xEE);
        int32_t length = -1;
        ASSERT_EQ(iirPack(eye.data(), kWidth, kHeight, 8, kSize, header.data(), "jp2", 3500,
                          out.data(), &length),
                  IIR_SUCCESS);
        // 73 bytes with the block, 68 without.
        const size_t overhead = kOverhead + IIR_QUALITY_BLOCK_LENGTH * c.qualityBlocks;
        ASSERT_GT(length, static_cast<int32_t>(overhead));
        ASSERT_LE(length, 3500);
        const uint8_t* g = out.data();
        EXPECT_EQ(std::memcmp(g,
                              "IIR\0"
                              "020\0",
                              8),
                  0);
        EXPECT_EQ(Be32(g + 8), static_cast<uint32_t>(length));
        EXPECT_EQ(Be16(g + 12), 1u);  // representations
        EXPECT_EQ(g[15], 1);          // eyes represented
        const uint8_t* r = g + IIR_GENERAL_HEADER_LENGTH;
        // The representation length is the record length minus the 16-byte general header.
        EXPECT_EQ(Be32(r), static_cast<uint32_t>(length) - IIR_GENERAL_HEADER_LENGTH);
        for (int i = 4; i < 13; ++i) EXPECT_EQ(r[i], 0xFF) << "date byte " << i;
        EXPECT_EQ(r[13], 1);          // device technology
        EXPECT_EQ(Be16(r + 14), 3u);  // vendor
        EXPECT_EQ(Be16(r + 16), 1u);  // device type
        EXPECT_EQ(r[18], c.qualityBlocks);
        if (c.qualityBlocks == 1) {
            EXPECT_EQ(r[19], 0x57);
            EXPECT_EQ(Be16(r + 20), 0x4321u);
            EXPECT_EQ(Be16(r + 22), 0u);
            // With one block, o starts at record byte 16 + 24 = 40, so o[3] is byte 43 and o[4]
            // byte 44.
            EXPECT_EQ(g[43], c.type);  // where readers of this record find the image type
            EXPECT_EQ(g[44], IIR_IMAGE_FORMAT_JPEG2000);
        }
        const uint8_t* o = r + 19 + IIR_QUALITY_BLOCK_LENGTH * c.qualityBlocks;
        EXPECT_EQ(Be16(o), 1u);  // representation number
        EXPECT_EQ(o[2], 2);      // eye label
        EXPECT_EQ(o[3], c.type);
        EXPECT_EQ(o[4], IIR_IMAGE_FORMAT_JPEG2000);
        EXPECT_EQ(Be16(o + 6), static_cast<uint32_t>(kWidth));
        EXPECT_EQ(Be16(o + 8), static_cast<uint32_t>(kHeight));
        EXPECT_EQ(o[10], 8);
        EXPECT_EQ(Be16(o + 11), 90u);  // range
        // Roll angle and uncertainty pass through as 0xFFFF; the centre's smallest x becomes
        // 0x1234 big-endian.
        EXPECT_EQ(Be16(o + 13), 0xFFFFu);
        EXPECT_EQ(Be16(o + 15), 0xFFFFu);
        EXPECT_EQ(Be16(o + 17), 0x1234u);
        const uint32_t imageLength = Be32(o + 29);
        EXPECT_EQ(imageLength + overhead, static_cast<uint32_t>(length));
        // The buffer holds 1,000,000 bytes, so indexing at length stays inside it.
        EXPECT_EQ(out[static_cast<size_t>(length)], 0xEE) << "written past the record";

        // Decodes the embedded JP2 independently of the encoder's own bookkeeping.
        const auto decoded = jp2test::DecodeJp2(g + overhead, imageLength);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->components, 1);
        EXPECT_EQ(decoded->width, kWidth);
        EXPECT_EQ(decoded->height, kHeight);
        EXPECT_EQ(decoded->precision, 8);
        // Lossy, but still the same picture: the mean error stays small.
        long error = 0;
        for (size_t i = 0; i < eye.size(); ++i) error += std::abs(decoded->pixels[i] - eye[i]);
        // Mean absolute difference per pixel below 24 grey levels.
        EXPECT_LT(error / static_cast<long>(eye.size()), 24);
    }
}

// Whatever the image and the target, nothing lands at or past the target length.
TEST(IirPack, NeverWritesPastTheTargetLength) {
    const auto header = Header(3);
    // The eye, random noise and a flat grey image cover easy and hard content.
    const std::vector<uint8_t> images[] = {EyeImage(), Noise(), std::vector<uint8_t>(kSize, 90)};
    for (const std::vector<uint8_t>& image : images) {
        // 400 passes the up-front check (73 + 256 = 329) but may still fail after the encoding
        // attempts.
        for (const int32_t target : {400, 1200, 3500, 60000}) {
            SCOPED_TRACE(target);
            // 4096 guard bytes past the target, all checked below whatever the result.
            std::vector<uint8_t> out(static_cast<size_t>(target) + 4096, 0xEE);
            int32_t length = -1;
            const int32_t result = iirPack(image.data(), kWidth, kHeight, 8, kSize, header.data(),
                                           "jp2", target, out.data(), &length);
            if (result == IIR_SUCCESS) {
                EXPECT_GT(length, static_cast<int32_t>(kOverhead));
                EXPECT_LE(length, target);
            } else {
                EXPECT_EQ(result, IIR_ERR_TOO_LARGE);
                EXPECT_EQ(length, 0);
            }
            for (size_t i = static_cast<size_t>(target); i < out.size(); ++i) {
                ASSERT_EQ(out[i], 0xEE) << "byte " << i;
            }
        }
    }
}

TEST(IirPack, RefusesWhatItCannotPack) {
    const std::vector<uint8_t> eye = EyeImage();
    std::vector<uint8_t> out(1000000);
    struct Case {
        const char* what;
        int32_t expected;
        void (*edit)(std::array<uint8_t, IIR_HEADER_LENGTH>& header);
        int32_t width = kWidth;
        int32_t bitDepth = 8;
        int32_t size = kSize;
        const char* compression = "jp2";
        int32_t target = 3500;
    };
    // Members with defaults let each case give only its leading fields. A header width of 0 at
    // byte 48 reads as 256, not 320, so it is refused as a header error; a target of 100 is below
    // 329.
    const Case cases[] = {
        {"16-bit pixels", IIR_ERR_ARGUMENT, nullptr, kWidth, 16},
        {"size mismatch", IIR_ERR_ARGUMENT, nullptr, kWidth, 8, kSize - 1},
        {"zero width", IIR_ERR_ARGUMENT, nullptr, 0, 8, 0},
        {"no identifier", IIR_ERR_HEADER, [](auto& h) { h[2] = 'X'; }},
        {"image type 5", IIR_ERR_HEADER, [](auto& h) { h[43] = 5; }},
        {"header width", IIR_ERR_HEADER, [](auto& h) { h[48] = 0; }},
        {"header depth", IIR_ERR_HEADER, [](auto& h) { h[52] = 12; }},
        {"two quality blocks", IIR_ERR_HEADER, [](auto& h) { h[33] = 2; }},
        {"lossless format", IIR_ERR_COMPRESSION, [](auto& h) { h[44] = 11; }},
        {"compression name", IIR_ERR_COMPRESSION, nullptr, kWidth, 8, kSize, "jpg"},
        {"tiny target", IIR_ERR_TOO_LARGE, nullptr, kWidth, 8, kSize, "jp2", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto header = Header(7);
        if (c.edit != nullptr) c.edit(header);
        int32_t length = -1;
        EXPECT_EQ(iirPack(eye.data(), c.width, kHeight, c.bitDepth, c.size, header.data(),
                          c.compression, c.target, out.data(), &length),
                  c.expected);
        // Every refusal leaves length 0, because Pack zeroes it before any check.
        EXPECT_EQ(length, 0);
    }
    const auto header = Header(7);
    int32_t length = -1;
    // A null image is refused as an argument error.
    EXPECT_EQ(iirPack(nullptr, kWidth, kHeight, 8, kSize, header.data(), "jp2", 3500, out.data(),
                      &length),
              IIR_ERR_ARGUMENT);
    // A null packedLength is refused before anything else is checked.
    EXPECT_EQ(iirPack(eye.data(), kWidth, kHeight, 8, kSize, header.data(), "jp2", 3500, out.data(),
                      nullptr),
              IIR_ERR_ARGUMENT);
}

}  // namespace
