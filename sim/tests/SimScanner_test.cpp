/*
 * Checks the record builder's RC4 and CRC-32/MPEG-2 against known answers and an independent CRC,
 * where the CRC lands in a built record, the frame-index stamp, and how settings and commands are
 * parsed. The scanner is one process-wide instance, so each test that uses it calls Reset first,
 * and the settings test resets again at its end so later tests see the defaults.
 */
#include "SimScanner.h"

#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <cstring>
#include <vector>

#include "SimRecord.h"

namespace {

// RC4 works in place, so each plaintext buffer becomes the cipher that is compared; the key names
// the failing case.
TEST(SimRecord, Rc4KnownAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        std::vector<std::uint8_t> cipher;
    } cases[] = {
        {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
        {"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
        {"Secret",
         "Attack at dawn",
         {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> data(c.plain, c.plain + std::strlen(c.plain));
        sim::Rc4(reinterpret_cast<const std::uint8_t*>(c.key), std::strlen(c.key), data.data(),
                 data.size());
        EXPECT_EQ(data, c.cipher) << c.key;
    }
}

TEST(SimRecord, CrcKnownAnswerAndIndependentCrossCheck) {
    const char* check = "123456789";
    EXPECT_EQ(sim::Crc32Mpeg2(reinterpret_cast<const std::uint8_t*>(check), 9), 0x0376E6E7u);
    // With no final XOR, an empty input returns the initial value unchanged.
    EXPECT_EQ(sim::Crc32Mpeg2(nullptr, 0), 0xFFFFFFFFu);
    std::vector<std::uint8_t> data(233);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Boost's generic CRC with the same parameters (polynomial 0x04C11DB7, initial value all ones,
    // no final XOR, no reflection) cross-checks 233 bytes, a length that is not a whole number of
    // words.
    boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> reference;
    reference.process_bytes(data.data(), data.size());
    EXPECT_EQ(sim::Crc32Mpeg2(data.data(), data.size()), reference.checksum());
}

// The CRC sits right after the payload and covers it zero-padded to whole words.
TEST(SimRecord, CrcPlacementFollowsPayloadLength) {
    // The payload starts at byte 2, after the length byte at 1. For n = 230 the CRC covers 232
    // bytes, two of them zero padding; for 231, one; for 232, none. The CRC follows big-endian at
    // bytes 2+n to 5+n.
    for (int n : {230, 231, 232}) {
        sim::RecordFields fields = sim::DefaultRecordFields(true);
        fields.payloadLength = n;
        const auto record = sim::BuildPlainRecord(fields);
        std::uint8_t padded[256] = {};
        std::memcpy(padded, record.data() + 2, n);
        const std::uint32_t crc = sim::Crc32Mpeg2(padded, (n + 3) / 4 * 4);
        const std::uint32_t stored =
            (record[2 + n] << 24) | (record[3 + n] << 16) | (record[4 + n] << 8) | record[5 + n];
        EXPECT_EQ(stored, crc) << n;
        EXPECT_EQ(record[1], n);
    }
    const auto record = sim::BuildPlainRecord(sim::DefaultRecordFields(false));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 80), 7), "KALDROR");
    EXPECT_EQ(record[87], 0);  // short texts are NUL-padded
}

TEST(SimRecord, StoredRecordsAreEncipheredWithTheConfiguredKey) {
    const auto key = sim::RecordKey();
    ASSERT_TRUE(key);
    // Reset stores fresh default records. Applying RC4 again under the same key deciphers them,
    // since enciphering twice gives the plaintext back.
    sim::Scanner::Get().Reset();
    auto stored = sim::Scanner::Get().PrimaryRecord(sim::Side::Left);
    sim::Rc4(key->data(), key->size(), stored.data(), stored.size());
    EXPECT_EQ(stored, sim::BuildPlainRecord(sim::DefaultRecordFields(true)));
}

TEST(SimScanner, FrameIndexRoundTripsThroughPixels) {
    std::uint8_t pixels[4];
    // 253 is the largest one-digit index and 254 the first that carries. Every stamped byte must
    // stay below 0xFF.
    for (std::uint64_t index : {0ull, 1ull, 253ull, 254ull, 123456789ull}) {
        sim::StampFrameIndex(pixels, index);
        for (std::uint8_t p : pixels) EXPECT_LT(p, 0xFF);
        EXPECT_EQ(sim::FrameIndexFromPixels(pixels), index);
    }
}

TEST(SimScanner, SettingsAndCommandsApplyOrReportErrors) {
    sim::Scanner& s = sim::Scanner::Get();
    s.Reset();
    EXPECT_EQ(s.Apply("left.present = 0"), "");
    EXPECT_FALSE(s.IsAttached(sim::Side::Left));
    EXPECT_EQ(s.ApplyCommand("plug left"), "");
    EXPECT_TRUE(s.IsAttached(sim::Side::Left));
    EXPECT_EQ(s.Apply("right.name = KALDROR-TGT"), "");
    EXPECT_EQ(s.Identity(sim::Side::Right).driverName, "KALDROR-TGT");
    EXPECT_EQ(s.Apply("right.bus_description = -"), "");
    EXPECT_FALSE(s.Identity(sim::Side::Right).busDescription);
    EXPECT_EQ(s.Apply("fps = 30"), "");
    EXPECT_EQ(s.FrameRate(), 30);
    EXPECT_EQ(s.ApplyCommand("set time_scale 0.5"), "");
    EXPECT_EQ(s.TimeScale(), 0.5);
    EXPECT_EQ(s.Apply("left.primary = crc"), "");
    EXPECT_NE(s.PrimaryRecord(sim::Side::Left), s.BackupRecord(sim::Side::Left));
    // Request codes are hex in any case, with spaces after commas; 1AE does not fit the one-byte
    // request, so that line is an error.
    EXPECT_EQ(s.Apply("left.fail_requests = B2, ae"), "");
    EXPECT_NE(s.Apply("left.fail_requests = B2,1AE"), "");
    EXPECT_NE(s.Apply("middle.present = 1"), "");
    EXPECT_NE(s.Apply("fps = fast"), "");
    // Numbers the clocks cannot hold are refused or bounded, never converted out of range.
    EXPECT_NE(s.Apply("fps = nan"), "");
    EXPECT_NE(s.Apply("fps = inf"), "");
    EXPECT_NE(s.Apply("time_scale = inf"), "");
    // An overlarge time scale is clamped to 1000 rather than refused.
    EXPECT_EQ(s.Apply("time_scale = 1e300"), "");
    EXPECT_EQ(s.TimeScale(), 1000);
    EXPECT_EQ(s.ApplyCommand("unplug both"), "");
    EXPECT_TRUE(s.ListDevices().empty());
    EXPECT_EQ(s.ApplyCommand("plug BOTH"), "");
    EXPECT_EQ(s.ListDevices().size(), 2u);
    EXPECT_NE(s.ApplyCommand("unplug middle"), "");
    // "both" is accepted by plug and unplug in any case, but not by stall.
    EXPECT_NE(s.ApplyCommand("stall both on"), "");
    EXPECT_NE(s.ApplyCommand("dance"), "");
    s.Reset();
}

}  // namespace
