// The iris record built from plain BMP buffers: exact header bytes, block placement, row order, the
// quality-dependent fields, and every refusal.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "IsoRecord.h"
#include "sample_bmp.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sample_test::ExpectedRaw;
using sample_test::MakeBmp;

// The seeds differ, so the left and right images hold different pixel patterns and swapped eyes
// show in the raw bytes.
constexpr int kLeftSeed = 0;
constexpr int kRightSeed = 101;

// Copies length bytes starting at offset at. It does no bounds check, so callers keep at + length
// within the record, which here is always a two-eye-sized buffer.
Bytes Slice(const Bytes& record, std::size_t at, std::size_t length) {
    return Bytes(record.begin() + at, record.begin() + at + length);
}

// Builds the expected 45-byte general header. length is the record length as four big-endian
// bytes, subtypes is 1 for one eye and 2 for both, and diameter is the low byte at offset 20,
// after a zero high byte at 19.
Bytes GeneralHeader(std::array<std::uint8_t, 4> length, std::uint8_t subtypes,
                    std::uint8_t diameter) {
    Bytes header = {'I',       'I',       'R',       0,         '0',      '1',  '0',      0,
                    length[0], length[1], length[2], length[3], 0x00,     0x00, subtypes, 0x00,
                    0x2D,      0x00,      0x10,      0x00,      diameter, 0x00, 0x02,     0x02,
                    0x80,      0x01,      0xE0,      0x08,      0x00};
    header.resize(45, '0');  // device unique identifier: sixteen ASCII zeros
    return header;
}

// Builds the expected 14-byte header that comes before each image. The subtype sits at offset 0
// (0x02 for the left eye and 0x01 for the right in the cases below) and the quality at offset 5;
// the other bytes are fixed in this helper.
Bytes EyeHeader(std::uint8_t subtype, std::uint8_t quality) {
    return {subtype, 0x00, 0x01, 0x00, 0x01, quality, 0xFF,
            0xFF,    0xFF, 0xFF, 0x00, 0x04, 0xB0,    0x00};
}

// Holds the two BMPs and the eye information a record is built from. eyeInfo[0] carries the left
// quality and eyeInfo[4] the right, as the quality test shows by changing only those two.
struct Fixture {
    Bytes left = MakeBmp(kLeftSeed);
    Bytes right = MakeBmp(kRightSeed);
    std::array<std::int32_t, 8> eyeInfo = {80, 1, 2, 3, 60, 4, 5, 6};

    // The source points into this fixture's members, so the fixture must outlive each use of it,
    // and a change to eyeInfo made after this call is still seen by the build.
    IsoRecordSource Source(int position) const {
        IsoRecordSource source;
        source.position = position;
        source.leftImage = left.data();
        source.leftLength = static_cast<std::int32_t>(left.size());
        source.rightImage = right.data();
        source.rightLength = static_cast<std::int32_t>(right.size());
        source.eyeInfo = eyeInfo.data();
        return source;
    }
};

TEST(IsoRecord, GoldenRecordsForEachPosition) {
    // Both are record lengths as four big-endian bytes: 0x0004B03B is 307259 = 45 + 14 + 307200,
    // and 0x00096049 is 614473 = 45 + 2 × (14 + 307200).
    const std::array<std::uint8_t, 4> oneEye = {0x00, 0x04, 0xB0, 0x3B};
    const std::array<std::uint8_t, 4> twoEyes = {0x00, 0x09, 0x60, 0x49};
    struct Case {
        const char* name;
        int position;
        int length;
        Bytes header;
        Bytes firstBlock;
        int firstSeed;
    };
    // Left quality 80 (diameter 200), right quality 60 (diameter 150).
    const Case cases[] = {
        {"left", 1, 307259, GeneralHeader(oneEye, 1, 0xC8), EyeHeader(0x02, 80), kLeftSeed},
        {"right", 2, 307259, GeneralHeader(oneEye, 1, 0x96), EyeHeader(0x01, 60), kRightSeed},
        {"both", 0, 614473, GeneralHeader(twoEyes, 2, 0xC8), EyeHeader(0x02, 80), kLeftSeed},
    };
    const Fixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Filling with 0xEE makes any write beyond the end of a one-eye record visible at offset
        // 307259.
        Bytes record(kIsoTwoEyeRecordLength, 0xEE);
        // Starting at -1 means a build that never sets the length cannot pass.
        int length = -1;
        // Position 1 builds the left eye, 2 the right, and 0 both, with the left block first; a
        // result of 0 means success.
        ASSERT_EQ(BuildIsoRecord(fixture.Source(c.position), record, &length), 0);
        ASSERT_EQ(length, c.length);
        EXPECT_EQ(Slice(record, 0, 45), c.header);
        EXPECT_EQ(Slice(record, 45, 14), c.firstBlock);
        EXPECT_EQ(Slice(record, 59, 307200), ExpectedRaw(c.firstSeed));
        if (c.position == 0) {
            // In a two-eye record the right block starts directly after the left one, at 45 + 14 +
            // 307200 = 307259.
            EXPECT_EQ(Slice(record, 307259, 14), EyeHeader(0x01, 60));
            EXPECT_EQ(Slice(record, 307273, 307200), ExpectedRaw(kRightSeed));
        } else {
            EXPECT_EQ(record[307259], 0xEE) << "a one-eye record wrote past its end";
        }
    }
    // The first image byte is the BMP's byte at 1078 + 479 * 640: the picture's top-left pixel.
    Bytes record(kIsoTwoEyeRecordLength);
    int length = 0;
    ASSERT_EQ(BuildIsoRecord(fixture.Source(1), record, &length), 0);
    EXPECT_EQ(record[59], fixture.left[1078 + 479 * 640]);
}

TEST(IsoRecord, QualityDecidesDiameterAndWrapsToAByte) {
    struct Case {
        int position;
        std::int32_t left, right;
        std::uint8_t diameterLow;  // 0x96 = 150, 0xC8 = 200
        std::uint8_t firstQuality, secondQuality;
    };
    // A quality of 75 or below gives diameter 150, and 76 or above gives 200. Qualities are stored
    // as one byte, so 300 becomes 300 − 256 = 44 and -1 becomes 0xFF. In a one-eye record the
    // absent eye's quality changes nothing.
    const Case cases[] = {
        {1, 75, 90, 0x96, 75, 0},
        {1, 76, 0, 0xC8, 76, 0},
        {1, 300, 0, 0xC8, 44, 0},
        {1, -1, 99, 0x96, 0xFF, 0},
        {2, 99, 75, 0x96, 75, 0},
        {2, 0, 76, 0xC8, 76, 0},
        // Both eyes: only the left quality sets the diameter.
        {0, 75, 99, 0x96, 75, 99},
        {0, 76, 300, 0xC8, 76, 44},
    };
    Fixture fixture;
    Bytes record(kIsoTwoEyeRecordLength);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.position << " " << c.left << " " << c.right);
        fixture.eyeInfo[0] = c.left;
        fixture.eyeInfo[4] = c.right;
        int length = 0;
        ASSERT_EQ(BuildIsoRecord(fixture.Source(c.position), record, &length), 0);
        // The diameter's high byte stays zero for both diameters.
        EXPECT_EQ(record[19], 0x00);
        EXPECT_EQ(record[20], c.diameterLow);
        EXPECT_EQ(record[45 + 5], c.firstQuality);
        if (c.position == 0) {
            EXPECT_EQ(record[307259 + 5], c.secondQuality);
        }
    }
}

TEST(IsoRecord, RefusalsReportNoRecord) {
    struct Case {
        const char* name;
        int position;
        std::int32_t leftLength;   // -1: keep the full image
        std::int32_t rightLength;  // -1: keep the full image
        bool nullEyeInfo;
        bool nullLeftImage;
        std::size_t capacity;
        int result;
    };
    // One byte less than a full BMP of 1078 + 307200 bytes.
    constexpr std::int32_t kShort = 1078 + 307199;
    // Result 2 marks an unusable request: an unknown position such as 7 or -1, null eye
    // information, or a null image pointer. Result -10 marks an image too short to hold a full
    // BMP, and -3 an output buffer smaller than the record to be built.
    const Case cases[] = {
        {"unknown position", 7, -1, -1, false, false, 614473, 2},
        {"negative position", -1, -1, -1, false, false, 614473, 2},
        {"no eye information", 1, -1, -1, true, false, 614473, 2},
        {"left missing", 1, 0, -1, false, false, 614473, -10},
        {"left one byte short", 1, kShort, -1, false, false, 614473, -10},
        {"right header only", 2, -1, 1078, false, false, 614473, -10},
        {"both, left missing", 0, 0, -1, false, false, 614473, -10},
        {"both, right short", 0, -1, kShort, false, false, 614473, -10},
        {"no left bytes behind a length", 1, -1, -1, false, true, 614473, 2},
        {"two eyes in a one-eye buffer", 0, -1, -1, false, false, 307259, -3},
    };
    const Fixture fixture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IsoRecordSource source = fixture.Source(c.position);
        if (c.leftLength >= 0) source.leftLength = c.leftLength;
        if (c.rightLength >= 0) source.rightLength = c.rightLength;
        if (c.nullEyeInfo) source.eyeInfo = nullptr;
        if (c.nullLeftImage) source.leftImage = nullptr;
        Bytes record(c.capacity);
        // The nonzero starting value proves that each refusal resets the length to 0.
        int length = 12345;
        EXPECT_EQ(BuildIsoRecord(source, record, &length), c.result);
        EXPECT_EQ(length, 0);
    }
    // A one-eye record fits a one-eye buffer.
    Bytes exact(kIsoOneEyeRecordLength);
    int length = 0;
    // A buffer of kIsoOneEyeRecordLength bytes is enough for position 2, so the capacity check
    // compares against the size of the record actually built.
    EXPECT_EQ(BuildIsoRecord(fixture.Source(2), exact, &length), 0);
    EXPECT_EQ(length, kIsoOneEyeRecordLength);
}

TEST(IsoRecord, ConverterNeedsInputAndOutput) {
    const Bytes bmp = MakeBmp(3);
    Bytes raw(307200);
    // Returns 2 for a null BMP, -2 for a null output and 0 on success. On success the output holds
    // the rows top first, so the BMP's bottom-up rows are flipped.
    EXPECT_EQ(ConvertBmpToRaw(nullptr, raw.data()), 2);
    EXPECT_EQ(ConvertBmpToRaw(bmp.data(), nullptr), -2);
    EXPECT_EQ(ConvertBmpToRaw(bmp.data(), raw.data()), 0);
    EXPECT_EQ(raw, ExpectedRaw(3));
}

TEST(IsoRecord, HexStringToBytesPacksRightAligned) {
    struct Case {
        std::string hex;
        bool ok;
        std::array<std::uint8_t, 4> bytes;
    };
    // The hex digits are read as one number and packed big-endian into four bytes, with leading
    // zeros for short strings. More than eight digits, an empty string or a non-hex digit yields
    // no value.
    const Case cases[] = {
        {"4b000", true, {0x00, 0x04, 0xB0, 0x00}},
        {"4b03b", true, {0x00, 0x04, 0xB0, 0x3B}},
        {"96049", true, {0x00, 0x09, 0x60, 0x49}},
        {"0", true, {0x00, 0x00, 0x00, 0x00}},
        {"2d", true, {0x00, 0x00, 0x00, 0x2D}},
        {"ffffffff", true, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"123456789", false, {}},
        {"", false, {}},
        {"4g", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto bytes = HexStringToBytes(c.hex);
        ASSERT_EQ(bytes.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*bytes, c.bytes);
        }
    }
}

}  // namespace
