/*
 * Tests the manufacturing-record library twice. First it uses records this file builds itself (a
 * plaintext layout, a CRC computed with Boost, and encipherment with the configured record key)
 * together with a replaceable instance-id list. Then it uses the simulated scanner's presence and
 * that scanner's own record builder. MfgLibTest makes the library ready and keyed before each test
 * and undoes both afterwards. The MfgState tests drive the ready and key states by hand and
 * restore the id source themselves. Every failing call made through Process is also checked to
 * leave its output untouched.
 */
#include "MfgLib.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/crc.hpp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "KeyFile.h"
#include "MfgRecord.h"
#include "ScannerIds.h"
#include "vdmtest/TempFiles.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What the test's record builder writes; texts shorter than their field are NUL-padded.
struct RecordLayout {
    // Payload length written to byte 1. With 232, the CRC lands at bytes 234..237, so a full read
    // needs 238 bytes.
    int n = 232;
    std::string header = "MFGREC000001";
    // The same vendor text the tests pass as the caller's id, so the default record matches it.
    std::string vendor = scanner::VendorIdText();
    std::string product = "3100";
    std::string serial = "1234567";
    std::string firmware = "01.00.02.01";
    std::string infoA = "INFO-A";
    std::string infoB = "INFO-B";
    std::string infoC = "INFO-C";
    std::string maker = "QRVMKR";
    std::string model = "KALDROL";
    std::string rawWidth = "1280";
    // The leading blank must be skipped by the C-like number conversion, giving 720.
    std::string rawHeight = " 720";
    std::string imageWidth = "0640";
    std::string imageHeight = "0480";
    // The leading zeros must convert to 204 and 210.
    std::string cal1 = "3412", cal2 = "2340", cal3 = "0204", cal4 = "0210";
    std::string flagA = "A";
    std::string numberA = "012", numberB = "-45";
    std::string resolution = "0500";
    std::string flagB = "B";
    std::string decimalA = "01.500", decimalB = "-2.25";
    std::string infoD = "INFO-D";
    std::string longText = "a long text of sixty-four characters at most, NUL padded";
    std::string flagC = "C";
    std::string infoE = "INFO-E";
    std::string infoF = "INFO-F";
    // Applied to the plaintext after the CRC was written (damage the CRC cannot know about).
    std::function<void(Bytes&)> damage;
};

// Bytes after the text stay zero from PlainRecord's zero-filled buffer, which gives the NUL
// padding. A failed size assertion returns from Put only.
void Put(Bytes& r, std::size_t offset, std::size_t width, const std::string& text) {
    ASSERT_LE(text.size(), width);
    std::memcpy(r.data() + offset, text.data(), text.size());
}

// CRC through Boost, so a fault in the library's own CRC cannot cancel itself out.
std::uint32_t BoostPayloadCrc(const std::uint8_t* payload, std::size_t n) {
    Bytes padded(payload, payload + n);
    // Rounds up to a multiple of 4 with zero bytes. For example, n = 230 or 231 becomes 232, and n
    // = 17 becomes 20.
    padded.resize((n + 3) / 4 * 4, 0);
    // Parameters: a 32-bit width, the given polynomial, an all-ones initial value, no final XOR,
    // and neither input nor output reflected.
    boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false> crc;
    crc.process_bytes(padded.data(), padded.size());
    return crc.checksum();
}

// Reads the same configured key that SetEncryptionKey loads and reports the key file path if it
// cannot be read.
Bytes RecordKey() {
    auto key = vdm::keys::ReadKey(scanner::kRecordKeyName, scanner::kRecordKeyLength);
    EXPECT_TRUE(key.has_value()) << "key file " << vdm::keys::KeyFilePath();
    return key.value_or(Bytes(10, 0));
}

Bytes PlainRecord(const RecordLayout& s) {
    Bytes r(256, 0);
    // A fixed marker byte; GetMFGProcess checks only byte 1, so this byte only has to sit where
    // the simulator's builder also puts it.
    r[0] = 0x5A;
    r[1] = static_cast<std::uint8_t>(s.n);
    Put(r, 2, 12, s.header);
    Put(r, 14, 4, s.vendor);
    Put(r, 18, 4, s.product);
    Put(r, 22, 10, s.serial);
    Put(r, 32, 12, s.firmware);
    Put(r, 44, 10, s.infoA);
    Put(r, 54, 10, s.infoB);
    Put(r, 64, 10, s.infoC);
    Put(r, 74, 6, s.maker);
    Put(r, 80, 10, s.model);
    Put(r, 90, 4, s.rawWidth);
    Put(r, 94, 4, s.rawHeight);
    Put(r, 98, 4, s.imageWidth);
    Put(r, 102, 4, s.imageHeight);
    Put(r, 106, 4, s.cal1);
    Put(r, 110, 4, s.cal2);
    Put(r, 114, 4, s.cal3);
    Put(r, 118, 4, s.cal4);
    Put(r, 122, 1, s.flagA);
    Put(r, 123, 3, s.numberA);
    Put(r, 126, 3, s.numberB);
    Put(r, 129, 4, s.resolution);
    Put(r, 133, 1, s.flagB);
    Put(r, 134, 6, s.decimalA);
    Put(r, 140, 6, s.decimalB);
    Put(r, 146, 6, s.infoD);
    Put(r, 152, 64, s.longText);
    Put(r, 216, 1, s.flagC);
    Put(r, 217, 10, s.infoE);
    Put(r, 227, 6, s.infoF);
    // A CRC is written only when it fits. At 250, 2 + 250 + 4 = 256 fills the record exactly,
    // while a larger n leaves no CRC.
    if (s.n <= 250) {
        const std::uint32_t crc = BoostPayloadCrc(r.data() + 2, static_cast<std::size_t>(s.n));
        const std::size_t at = 2 + static_cast<std::size_t>(s.n);
        r[at] = static_cast<std::uint8_t>(crc >> 24);
        r[at + 1] = static_cast<std::uint8_t>(crc >> 16);
        r[at + 2] = static_cast<std::uint8_t>(crc >> 8);
        r[at + 3] = static_cast<std::uint8_t>(crc);
    }
    // Runs after the CRC, so it damages bytes the CRC was computed without.
    if (s.damage) s.damage(r);
    return r;
}

Bytes Encipher(Bytes plain) {
    const Bytes key = RecordKey();
    // The library's own cipher enciphers; GetMFGProcess applies it again with the same key, and
    // the first fixture test checks that this gives back the plaintext.
    mfg::Rc4Apply(key, plain);
    return plain;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
const std::string kVid = scanner::VendorIdText();
// A lower-cased vendor id, used to show that presence matching ignores case while the record's
// vendor field does not.
const std::string kVidLower = Lower(kVid);

// A root hub plus one id that carries the vendor text and product 3100. NothingPresent keeps only
// the hub.
std::vector<std::string> ScannerPresent() {
    return {"USB\\ROOT_HUB30\\4&1A2B3C4D&0&0",
            std::string("USB\\VID_") + scanner::VendorIdText() + "&PID_3100\\1234567"};
}
std::vector<std::string> NothingPresent() {
    return {"USB\\ROOT_HUB30\\4&1A2B3C4D&0&0"};
}

class MfgLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        mfg::SetInstanceIdSource(&ScannerPresent);
        ASSERT_EQ(MfgInit(scanner::VendorIdText(), "3100"), 0);
        // The key arguments are ignored by the library, so null and 0 are enough here.
        ASSERT_EQ(SetEncryptionKey(nullptr, 0, "3100"), 0);
    }
    void TearDown() override {
        // Wipes the key and clears ready; the id source is then reset so later tests fall back to
        // the default enumeration.
        MfgUnInit();
        mfg::SetInstanceIdSource(nullptr);
    }

    // Runs one record through GetMFGProcess; `out` must be untouched unless it succeeded.
    int Process(Bytes record, MFGInfo& out, const char* model = "KALDROL",
                const char* vendor = scanner::VendorIdText(), const char* product = "3100") {
        // Both buffers get the same fill, so any write to out during a failing call shows up in
        // the memcmp.
        std::memset(&out, 0xA5, sizeof out);
        MFGInfo sentinel;
        std::memset(&sentinel, 0xA5, sizeof sentinel);
        // Only the version text's presence is checked by GetMFGProcess, so a fixed one serves
        // every case.
        const int rc = GetMFGProcess(record.data(), static_cast<unsigned>(record.size()), &out,
                                     vendor, product, "01.00.01.06", model);
        if (rc != 0) {
            EXPECT_EQ(std::memcmp(&out, &sentinel, sizeof out), 0) << "out was written";
        }
        return rc;
    }
};

// Known cipher outputs for text keys, then two CRC check values, then PayloadCrc against Boost's
// CRC of the zero-padded payload.
TEST(MfgCipher, KnownAnswers) {
    struct Rc4Case {
        std::string key, plain;
        Bytes cipher;
    };
    const Rc4Case cases[] = {
        {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
        {"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
        {"Secret",
         "Attack at dawn",
         {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
    };
    for (const auto& c : cases) {
        Bytes data(c.plain.begin(), c.plain.end());
        mfg::Rc4Apply({reinterpret_cast<const std::uint8_t*>(c.key.data()), c.key.size()}, data);
        EXPECT_EQ(data, c.cipher) << c.key;
    }

    const std::string check = "123456789";
    EXPECT_EQ(mfg::Crc32Mpeg2({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
              0x0376E6E7u);
    // Empty input leaves the all-ones initial value, since there is no final XOR.
    EXPECT_EQ(mfg::Crc32Mpeg2({}), 0xFFFFFFFFu);

    std::mt19937 rng(7);
    // Lengths 0, 17, 34 … 255: sixteen lengths, most of them not multiples of 4, so the zero
    // padding is exercised.
    for (std::size_t n = 0; n <= 256; n += 17) {
        Bytes data(n);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(mfg::PayloadCrc(data), BoostPayloadCrc(data.data(), n)) << n;
    }
}

TEST_F(MfgLibTest, GoodRecordParsesEveryFieldAndIsDecipheredInPlace) {
    const RecordLayout layout;
    Bytes record = Encipher(PlainRecord(layout));
    MFGInfo info;
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(GetMFGProcess(record.data(), 256, &info, scanner::VendorIdText(), "3100",
                            "01.00.01.06", "KALDROL"),
              0);
    // The caller's buffer now holds the plaintext, byte for byte.
    EXPECT_EQ(record, PlainRecord(layout));

    EXPECT_STREQ(info.headerText, "MFGREC000001");
    EXPECT_STREQ(info.vendorIdText, scanner::VendorIdText());
    EXPECT_STREQ(info.productIdText, "3100");
    EXPECT_STREQ(info.serialNumber, "1234567");
    EXPECT_STREQ(info.firmwareVersion, "01.00.02.01");
    EXPECT_STREQ(info.infoTextA, "INFO-A");
    EXPECT_STREQ(info.infoTextB, "INFO-B");
    EXPECT_STREQ(info.infoTextC, "INFO-C");
    EXPECT_STREQ(info.makerText, "QRVMKR");
    // The maker text fills all 6 bytes of its field with no NUL, so the output itself must supply
    // the terminator at index 6. The unary plus makes gtest print it as a number.
    EXPECT_EQ(+info.makerText[6], '\0');
    EXPECT_STREQ(info.modelText, "KALDROL");
    // The unary plus passes a promoted value to EXPECT_EQ rather than a reference to the struct
    // member.
    EXPECT_EQ(+info.rawWidth, 1280);
    EXPECT_EQ(+info.rawHeight, 720);
    EXPECT_EQ(+info.imageWidth, 640);
    EXPECT_EQ(+info.imageHeight, 480);
    EXPECT_EQ(+info.calibration1, 3412);
    EXPECT_EQ(+info.calibration2, 2340);
    EXPECT_EQ(+info.calibration3, 204);
    EXPECT_EQ(+info.calibration4, 210);
    EXPECT_STREQ(info.flagCharA, "A");
    EXPECT_EQ(+info.numberA, 12);
    EXPECT_EQ(+info.numberB, -45);
    EXPECT_EQ(+info.pixelResolution, 500);
    EXPECT_STREQ(info.flagCharB, "B");
    EXPECT_FLOAT_EQ(+info.decimalA, 1.5f);
    EXPECT_FLOAT_EQ(+info.decimalB, -2.25f);
    EXPECT_STREQ(info.infoTextD, "INFO-D");
    EXPECT_STREQ(info.longText, layout.longText.c_str());
    EXPECT_STREQ(info.flagCharC, "C");
    EXPECT_STREQ(info.infoTextE, "INFO-E");
    EXPECT_STREQ(info.infoTextF, "INFO-F");
}

TEST_F(MfgLibTest, DamagedRecordsGiveTheirCodes) {
    // Toggles the lowest bit of one plaintext byte after the CRC was written.
    auto flip = [](std::size_t at) { return [at](Bytes& r) { r[at] ^= 0x01; }; };
    struct Case {
        const char* name;
        RecordLayout layout;
        int expected;
        std::size_t length = 256;
        const char* model = "KALDROL";
        const char* vendor = scanner::VendorIdText();
        const char* product = "3100";
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto edit, int expected) {
        // Every case starts from the default layout and a 256-byte read, and edit changes only
        // what the case is about.
        Case c{name, RecordLayout{}, expected};
        edit(c);
        cases.push_back(c);
    };
    add(
        "good", [](Case&) {}, 0);
    // Offset 100 lies in the image-width field, inside the payload.
    add(
        "flipped payload byte", [&](Case& c) { c.layout.damage = flip(100); }, -3004);
    // Offset 236 lies in the CRC bytes 234..237 of the default record.
    add(
        "flipped CRC byte", [&](Case& c) { c.layout.damage = flip(236); }, -3004);
    // Byte 1 is rewritten after the CRC. With 2 + 251 + 4 = 257 > 256, the record is rejected with
    // -3004 before any CRC is compared.
    add(
        "payload length 251", [](Case& c) { c.layout.damage = [](Bytes& r) { r[1] = 251; }; },
        -3004);
    // 230 is 2 short of a multiple of 4, so the CRC runs over two zero pad bytes; 231 needs one.
    add(
        "payload length 230, two pad bytes", [](Case& c) { c.layout.n = 230; }, 0);
    add(
        "payload length 231", [](Case& c) { c.layout.n = 231; }, 0);
    // The largest length whose CRC still fits, ending exactly at byte 255.
    add(
        "payload length 250", [](Case& c) { c.layout.n = 250; }, 0);
    // The presence scan accepts this case, but the record's field comparison is exact, so it fails
    // with -3003.
    add(
        "vendor field in other case", [](Case& c) { c.layout.vendor = kVidLower; }, -3003);
    add(
        "product field 3101", [](Case& c) { c.layout.product = "3101"; }, -3003);
    add(
        "caller's vendor differs", [](Case& c) { c.vendor = "0000"; }, -3003);
    add(
        "caller's product 3101", [](Case& c) { c.product = "3101"; }, -3003);
    // The record's model is KALDROL, so the caller's KALDROR fails with -3006, not -3003.
    add(
        "right model for a left record", [](Case& c) { c.model = "KALDROR"; }, -3006);
    // Trailing blanks are part of the field's text, so the model no longer matches.
    add(
        "model padded with blanks", [](Case& c) { c.layout.model = "KALDROL   "; }, -3006);
    // One byte short of the 238 that the default n = 232 needs for its CRC.
    add(
        "short read without the CRC", [](Case& c) { c.length = 237; }, -3004);
    add(
        "short read ending at the CRC", [](Case& c) { c.length = 238; }, 0);
    // Only the marker and length bytes are present, so the CRC check cannot be met.
    add(
        "short read of two bytes", [](Case& c) { c.length = 2; }, -3004);
    // Both serial cases pass the CRC and id checks and fail in the parser, each with its own code.
    add(
        "all-X serial", [](Case& c) { c.layout.serial = "XXXXXXXXXX"; }, -3012);
    add(
        "bad serial", [](Case& c) { c.layout.serial = "123X567"; }, -3011);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record = Encipher(PlainRecord(c.layout));
        // Truncates after encipherment, so the missing bytes are simply absent, as in a short
        // read.
        record.resize(c.length);
        MFGInfo out;
        EXPECT_EQ(Process(record, out, c.model, c.vendor, c.product), c.expected);
    }
}

// A short read must not be completed from the previous record left in the work buffer.
TEST_F(MfgLibTest, ShortReadNeverUsesThePreviousRecord) {
    MFGInfo out;
    // First a good record is processed, so the work buffer holds valid plaintext before the short
    // reads.
    ASSERT_EQ(Process(Encipher(PlainRecord({})), out), 0);
    for (const std::size_t length : {2u, 40u, 200u}) {
        Bytes record = Encipher(PlainRecord({}));
        record.resize(length);
        // All three lengths are under 238, so each must fail even though the previous record's
        // bytes would have completed it.
        EXPECT_EQ(Process(record, out), -3004) << length;
    }
}

TEST_F(MfgLibTest, SerialNumberRules) {
    // Seven to ten digits pass. Seven or more X of either case give -3012. Anything else gives
    // -3011, including six characters, blanks, signs, letters or an empty field.
    const std::pair<const char*, int> cases[] = {
        {"1234567", 0},        {"0000001", 0},     {"1234567890", 0},   {"123456", -3011},
        {"XXXXXXXXXX", -3012}, {"xxxxxxx", -3012}, {"xXxXxXx", -3012},  {"XXXXXX", -3011},
        {"123X567", -3011},    {"123 567", -3011}, {"1234567x", -3011}, {"", -3011},
        {"-234567", -3011},
    };
    for (const auto& [serial, expected] : cases) {
        RecordLayout layout;
        layout.serial = serial;
        MFGInfo out;
        EXPECT_EQ(Process(Encipher(PlainRecord(layout)), out), expected) << '"' << serial << '"';
    }
}

// Conversions follow C rules: leading whitespace and one sign are skipped, digits are read until
// the first non-digit, and the result is 0 when none is found.
TEST(MfgFields, NumbersConvertLikeC) {
    const std::pair<const char*, int> ints[] = {
        {"12A3", 12}, {"    ", 0}, {" 720", 720}, {"0720", 720}, {"-012", -12},
        {"+7", 7},    {"", 0},     {"A123", 0},   {"\t 9", 9},   {"+-1", 0},
    };
    for (const auto& [text, value] : ints) EXPECT_EQ(mfg::FieldToInt(text), value) << text;
    // A five-byte view with an embedded NUL, where conversion stops, giving 12.
    EXPECT_EQ(mfg::FieldToInt(std::string_view("12\0"
                                               "34",
                                               5)),
              12);

    const std::pair<const char*, float> floats[] = {
        {"01.500", 1.5f}, {" -2.25", -2.25f}, {"1.5e1x", 15.0f}, {"abc", 0.0f}, {"+0.5", 0.5f},
    };
    for (const auto& [text, value] : floats) EXPECT_FLOAT_EQ(mfg::FieldToFloat(text), value);
}

TEST(MfgState, CallsBeforeReadyAndWithoutKey) {
    mfg::SetInstanceIdSource(&ScannerPresent);
    // The state is static and shared across tests, so it is cleared first to start not ready.
    MfgUnInit();
    Bytes record = Encipher(PlainRecord({}));
    MFGInfo out{};
    const char* vid = scanner::VendorIdText();
    EXPECT_EQ(SetEncryptionKey(nullptr, 0, "3100"), -3010);
    EXPECT_EQ(GetMFGProcess(record.data(), 256, &out, vid, "3100", "v", "KALDROL"), -3010);

    ASSERT_EQ(MfgInit(vid, "3100"), 0);
    // Without a key the call fails before deciphering, so the next line finds the record still
    // enciphered.
    EXPECT_EQ(GetMFGProcess(record.data(), 256, &out, vid, "3100", "v", "KALDROL"), -3008);
    EXPECT_EQ(record, Encipher(PlainRecord({}))) << "nothing deciphered without a key";
    EXPECT_EQ(SetEncryptionKey(nullptr, 0, "3101"), -3001);
    EXPECT_EQ(SetEncryptionKey(nullptr, 0, nullptr), -3006);
    ASSERT_EQ(SetEncryptionKey(nullptr, 0, "3100"), 0);

    std::uint8_t* r = record.data();
    // Each of these calls fails before Rc4Apply, so r is still enciphered when the final call
    // succeeds on it.
    EXPECT_EQ(GetMFGProcess(nullptr, 256, &out, vid, "3100", "v", "KALDROL"), -3006);
    EXPECT_EQ(GetMFGProcess(r, 0, &out, vid, "3100", "v", "KALDROL"), -3006);
    EXPECT_EQ(GetMFGProcess(r, 257, &out, vid, "3100", "v", "KALDROL"), -3006);
    EXPECT_EQ(GetMFGProcess(r, 256, nullptr, vid, "3100", "v", "KALDROL"), -3006);
    EXPECT_EQ(GetMFGProcess(r, 256, &out, nullptr, "3100", "v", "KALDROL"), -3006);
    EXPECT_EQ(GetMFGProcess(r, 256, &out, vid, nullptr, "v", "KALDROL"), -3006);
    EXPECT_EQ(GetMFGProcess(r, 256, &out, vid, "3100", nullptr, "KALDROL"), -3006);
    EXPECT_EQ(GetMFGProcess(r, 256, &out, vid, "3100", "v", nullptr), -3006);
    EXPECT_EQ(GetMFGProcess(r, 256, &out, vid, "3101", "v", "KALDROL"), -3003);
    EXPECT_EQ(GetMFGProcess(r, 256, &out, vid, "3100", "v", "KALDROL"), 0);

    EXPECT_EQ(MfgUnInit(), 0);
    // Enciphered again, because the successful call deciphered it in place; after MfgUnInit the
    // ready check fails first.
    record = Encipher(PlainRecord({}));
    EXPECT_EQ(GetMFGProcess(record.data(), 256, &out, vid, "3100", "v", "KALDROL"), -3010);
    mfg::SetInstanceIdSource(nullptr);
}

TEST(MfgState, PresenceMatchesUpperCasedIds) {
    mfg::SetInstanceIdSource(&ScannerPresent);
    // The lower-cased vendor still matches the upper-cased instance id.
    EXPECT_EQ(MfgInit(kVidLower.c_str(), "3100"), 0);
    EXPECT_EQ(MfgInit(kVid.c_str(), "3101"), 1);
    // The failed MfgInit just before this cleared ready, even though the first call had set it.
    EXPECT_EQ(SetEncryptionKey(nullptr, 0, "3100"), -3010) << "a failed init clears ready";
    EXPECT_EQ(MfgInit(nullptr, "3100"), 1);
    mfg::SetInstanceIdSource(&NothingPresent);
    EXPECT_EQ(MfgInit(kVid.c_str(), "3100"), 1);
    mfg::SetInstanceIdSource(nullptr);
    MfgUnInit();
}

TEST(MfgState, MissingKeyFileFailsTheKey) {
    mfg::SetInstanceIdSource(&ScannerPresent);
    ASSERT_EQ(MfgInit(kVid.c_str(), "3100"), 0);
    {
        // For this scope the key file path comes from an environment variable that points at a
        // file that does not exist.
        const vdmtest::ScopedEnv missing("VDM_KEY_FILE", "/nonexistent/vdm_keys.txt");
        EXPECT_EQ(SetEncryptionKey(nullptr, 0, "3100"), -3007);
    }
    Bytes record = Encipher(PlainRecord({}));
    MFGInfo out{};
    // The failed key read never set keyActive, so the record is refused with -3008.
    EXPECT_EQ(GetMFGProcess(record.data(), 256, &out, kVid.c_str(), "3100", "v", "KALDROL"), -3008);
    MfgUnInit();
    mfg::SetInstanceIdSource(nullptr);
}

}  // namespace

// ---- Against the simulated scanner: its presence list and its independently built records ----

#include "SimRecord.h"
#include "SimScanner.h"

namespace {

class MfgOnSimulator : public ::testing::Test {
protected:
    // The simulator is a process-wide singleton, so it is reset both before and after each test.
    void SetUp() override { sim::Scanner::Get().Reset(); }
    void TearDown() override {
        MfgUnInit();
        sim::Scanner::Get().Reset();
    }
};

// With no source set, presence comes from the default enumeration, which here follows the units
// plugged into the simulator. MfgInit succeeds while either unit is attached.
TEST_F(MfgOnSimulator, PresenceFollowsTheAttachedUnits) {
    sim::Scanner& scanner = sim::Scanner::Get();
    EXPECT_EQ(MfgInit(kVidLower.c_str(), "3100"), 0);
    scanner.Unplug(sim::Side::Left);
    EXPECT_EQ(MfgInit(kVid.c_str(), "3100"), 0) << "the right unit is still there";
    scanner.Unplug(sim::Side::Right);
    EXPECT_EQ(MfgInit(kVid.c_str(), "3100"), 1);
    // The failed MfgInit just before this cleared ready.
    EXPECT_EQ(SetEncryptionKey(nullptr, 0, "3100"), -3010);
    scanner.Plug(sim::Side::Right);
    EXPECT_EQ(MfgInit(kVid.c_str(), "3100"), 0);
    // An attached unit does not help when the product id differs.
    EXPECT_EQ(MfgInit(kVid.c_str(), "0000"), 1);
}

TEST_F(MfgOnSimulator, SimulatorRecordsParse) {
    ASSERT_EQ(MfgInit(kVid.c_str(), "3100"), 0);
    ASSERT_EQ(SetEncryptionKey(nullptr, 0, "3100"), 0);
    for (const bool left : {true, false}) {
        const sim::RecordFields fields = sim::DefaultRecordFields(left);
        const sim::Side side = left ? sim::Side::Left : sim::Side::Right;
        auto stored = sim::Scanner::Get().PrimaryRecord(side);
        // The stored primary record equals the simulator's record builder run with the key that
        // this test reads from configuration.
        EXPECT_EQ(stored, sim::BuildRecord(fields, RecordKey()));
        MFGInfo info{};
        ASSERT_EQ(GetMFGProcess(stored.data(), 256, &info, kVid.c_str(), "3100", "01.00.01.06",
                                fields.modelText.c_str()),
                  0);
        EXPECT_STREQ(info.serialNumber, fields.serialNumber.c_str());
        EXPECT_STREQ(info.modelText, fields.modelText.c_str());
        EXPECT_STREQ(info.makerText, fields.makerText.c_str());
        EXPECT_STREQ(info.firmwareVersion, fields.firmwareVersion.c_str());
        EXPECT_EQ(+info.rawWidth, 1280);
        EXPECT_EQ(+info.rawHeight, 720);
        EXPECT_EQ(+info.imageWidth, 640);
        EXPECT_EQ(+info.imageHeight, 480);
        // The simulator's field text is converted with atoi, matching the library's C-like rules.
        EXPECT_EQ(+info.pixelResolution, std::atoi(fields.pixelResolution.c_str()));

        // The simulator's independent builder and this test's agree byte for byte.
        RecordLayout layout;
        layout.vendor = fields.vendorIdText;
        layout.serial = fields.serialNumber;
        layout.model = fields.modelText;
        layout.maker = fields.makerText;
        layout.header = fields.headerText, layout.firmware = fields.firmwareVersion;
        layout.infoA = fields.infoTextA, layout.infoB = fields.infoTextB,
        layout.infoC = fields.infoTextC;
        layout.rawWidth = fields.rawWidth, layout.rawHeight = fields.rawHeight;
        layout.imageWidth = fields.imageWidth, layout.imageHeight = fields.imageHeight;
        layout.cal1 = fields.calibration1, layout.cal2 = fields.calibration2;
        layout.cal3 = fields.calibration3, layout.cal4 = fields.calibration4;
        layout.flagA = fields.flagCharA, layout.numberA = fields.numberA,
        layout.numberB = fields.numberB;
        layout.resolution = fields.pixelResolution, layout.flagB = fields.flagCharB;
        layout.decimalA = fields.decimalA, layout.decimalB = fields.decimalB;
        layout.infoD = fields.infoTextD, layout.longText = fields.longText,
        layout.flagC = fields.flagCharC;
        layout.infoE = fields.infoTextE, layout.infoF = fields.infoTextF;
        const Bytes plain = PlainRecord(layout);
        const auto simPlain = sim::BuildPlainRecord(fields);
        // Compares plain's 256 bytes with the start of the simulator's plaintext.
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), simPlain.begin()));
    }
}

}  // namespace
