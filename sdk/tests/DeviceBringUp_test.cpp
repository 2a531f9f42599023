// Bring-up and teardown on the fake communication library, with records built by the simulated
// scanner's own record builder and the real record library.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceLayer.h"
#include "FakeComm.h"
#include "MfgLib.h"
#include "Quorvel_Enroll_Core.h"
#include "ScannerIds.h"
#include "SdkContext.h"
#include "SimRecord.h"
#include "SimScanner.h"

namespace {

using Record = std::vector<uint8_t>;

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Record Build(const sim::RecordFields& fields) {
    const auto key = sim::RecordKey();
    // A missing record key is reported as a test failure, and value_or lets the build still run so
    // the case goes on.
    EXPECT_TRUE(key.has_value());
    const auto r = sim::BuildRecord(fields, key.value_or(std::vector<uint8_t>{}));
    return Record(r.begin(), r.end());
}

// Unit 1 asks for the left unit's default fields and any other unit for the right unit's.
Record Good(int unit) {
    return Build(sim::DefaultRecordFields(unit == 1));
}

// The copy is cut to length bytes, as a short read would leave it.
Record Truncated(Record r, size_t length) {
    r.resize(length);
    return r;
}

// Starts from the unit's default fields and applies one edit before building, so each case differs
// from a sound record only in that field.
template <typename Edit>
Record Edited(int unit, Edit edit) {
    sim::RecordFields fields = sim::DefaultRecordFields(unit == 1);
    edit(fields);
    return Build(fields);
}

class BringUp : public ::testing::Test {
protected:
    void SetUp() override {
        // The SDK is reset first so every case starts from a freshly loaded library, then the fake
        // and the simulated bus.
        quorvel::ResetSdkForTest();
        // Many cases each tear a bring-up down: the shipped 200 ms settling pause would add up.
        quorvel::SetTeardownPauseForTest(std::chrono::milliseconds(1));
        fakecomm::Reset();
        // Both units are then present with sound primary and backup records; cases narrow this
        // down.
        sim::Scanner::Get().Reset();  // the record library's presence check looks at the bus
        Present(IRIS_POSITION_BOTH);
        for (int unit = 1; unit <= 2; ++unit) SetRecords(unit, Good(unit), Good(unit));
    }
    void TearDown() override {
        // Closes the record library so a case that brought it up does not carry it into the next
        // test.
        MfgUnInit();
        fakecomm::Reset();
        quorvel::SetTeardownPauseForTest(std::chrono::milliseconds(0));
    }

    static void Present(int units) {
        // Presence and initialised units are set together, so CommIsDeviceConnected and
        // CommInitDevice report the same units. The fake's lock is held because the detection
        // thread polls the fake.
        std::lock_guard guard(fakecomm::Fake().lock);
        fakecomm::Fake().presentUnits = units;
        fakecomm::Fake().initialisedUnits = units;
    }
    static void SetRecords(int unit, const Record& primary, const Record& backup) {
        std::lock_guard guard(fakecomm::Fake().lock);
        fakecomm::Fake().records[static_cast<size_t>(unit - 1)] = primary;
        fakecomm::Fake().backups[static_cast<size_t>(unit - 1)] = backup;
    }
    static Record Primary(int unit) {
        std::lock_guard guard(fakecomm::Fake().lock);
        return fakecomm::Fake().records[static_cast<size_t>(unit - 1)];
    }
    // Calls of the record and device path only (presence polls and closes are left out).
    static std::vector<std::string> RecordCalls() {
        std::vector<std::string> out;
        for (const std::string& call : fakecomm::Calls()) {
            // rfind with position 0 is a prefix test: only record reads, backup reads and restores
            // are kept.
            if (call.rfind("CommGetMFG", 0) == 0 || call.rfind("CommRestore", 0) == 0) {
                out.push_back(call);
            }
        }
        return out;
    }
    int Init(DeviceInfo* info, int* connected) {
        // The first argument is -1, and 6 is the length of "KALDRO".
        return Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, info, connected);
    }
};

TEST_F(BringUp, BothUnitsFillDeviceInfoFromTheRightUnit) {
    DeviceInfo info;
    // Filling with 0x55 makes any field the bring-up leaves unwritten show up in the comparisons
    // below.
    std::memset(&info, 0x55, sizeof info);
    int connected = -1;
    ASSERT_EQ(Init(&info, &connected), 0);
    EXPECT_EQ(connected, IRIS_POSITION_BOTH);

    const std::string vid = scanner::VendorIdText();
    // Expected order: presence check, a close before the units are opened, unit 1's record, then
    // unit 2's, and the callback registered last.
    const std::vector<std::string> expected = {
        "CommIsDeviceConnected(-1," + vid + ",3100)",
        "CommCloseDevice()",
        "CommInitDevice(-1," + vid + ",3100,1,0)",
        "CommGetMFGData(1)",
        "CommGetMFGData(2)",
        "CommRegisterCallback(holder)",
    };
    EXPECT_EQ(fakecomm::Calls(), expected);

    const sim::RecordFields right = sim::DefaultRecordFields(false);
    EXPECT_STREQ(info.modality, "TwoIris");
    EXPECT_STREQ(info.deviceMake, right.makerText.c_str());
    EXPECT_STREQ(info.deviceModel, "KALDRO");
    EXPECT_STREQ(info.hardwareRev, "1.2");
    EXPECT_STREQ(info.firmwareRev, "01.00.02.01");
    EXPECT_STREQ(info.serialNumber, right.serialNumber.c_str());
    // Six consecutive flag bytes starting at info.detection are compared byte for byte.
    const uint8_t flags[6] = {0, 1, 1, 1, 0, 0};
    EXPECT_EQ(std::memcmp(&info.detection, flags, 6), 0);
    EXPECT_STREQ(info.videoFormatId, "1");
    // The unary plus promotes narrow fields to int so a failure prints a number, not a character.
    EXPECT_EQ(+info.biometricPosition, 0);
    EXPECT_EQ(+info.videoWidth, 640);
    EXPECT_EQ(+info.videoHeight, 480);
    EXPECT_STREQ(info.pixelFormat, "Gray8");
    EXPECT_EQ(+info.pixelResolution, 500);
    EXPECT_STREQ(info.sampleFormats[0].formatId, "1");
    EXPECT_STREQ(info.sampleFormats[0].sampleFormatId, "ISO_IEC_19794_6_2005");
    EXPECT_STREQ(info.sampleFormats[0].views, "2");
    EXPECT_EQ(+info.sampleFormats[0].width, 320);
    EXPECT_EQ(+info.sampleFormats[0].height, 240);
    EXPECT_EQ(+info.sampleFormats[0].pixelResolution, 500);
    for (int i = 1; i < 5; ++i) {
        EXPECT_STREQ(info.sampleFormats[i].formatId, "0");
        EXPECT_STREQ(info.sampleFormats[i].sampleFormatId, "0");
        EXPECT_STREQ(info.sampleFormats[i].views, "0");
        EXPECT_EQ(+info.sampleFormats[i].width, 0);
        EXPECT_EQ(+info.sampleFormats[i].pixelResolution, 0);
    }

    quorvel::SdkContext& sdk = quorvel::Sdk();
    EXPECT_EQ(sdk.state.load(), SDK_STATE_INITIALISED);
    EXPECT_TRUE(sdk.initialised.load());
    EXPECT_EQ(sdk.firmwareFlag.load(), 1);
    for (int eye = 0; eye < 2; ++eye) {
        const quorvel::EyeUnitRecord& unit = sdk.units[static_cast<size_t>(eye)];
        // 640 x 480 pixels plus a 1078-byte 8-bit BMP header gives 307200 + 1078 = 308278, the
        // size of each bitmap buffer below.
        EXPECT_EQ(unit.bmpLength, 640 * 480 + 1078);
        EXPECT_EQ(unit.calibration3, 204);
        const quorvel::EyeBuffers& b = sdk.buffers[static_cast<size_t>(eye)];
        EXPECT_EQ(b.raw.size(), 1280u * 720u);
        EXPECT_EQ(b.processed.size(), 640u * 480u);
        EXPECT_EQ(b.finalFrame.size(), 640u * 480u);
        EXPECT_EQ(b.bitmap.size(), 308278u);
        EXPECT_EQ(b.finalBmp.size(), 308278u);
        EXPECT_EQ(b.previewBmp.size(), 308278u);
        EXPECT_EQ(sdk.eyes[static_cast<size_t>(eye)].infraredLevel, -1);
    }
    // The image parameter structures point into the eye buffers, so those buffers must stay put
    // while they are in use.
    EXPECT_EQ(sdk.finalImagePara.LeftImageBuffer, sdk.buffers[0].finalBmp.data());
    EXPECT_EQ(sdk.previewImagePara.RightImageBuffer, sdk.buffers[1].previewBmp.data());
}

TEST_F(BringUp, OneUnitScannersUseThatUnitsRecordAndKeepItOnRefill) {
    for (const int units : {IRIS_POSITION_LEFT, IRIS_POSITION_RIGHT}) {
        SCOPED_TRACE(units);
        // SetUp runs again so each pass starts from a reset SDK, fake and bus.
        SetUp();
        Present(units);
        // The absent unit's record would fail: it must not even be read.
        SetRecords(units == 1 ? 2 : 1, Record(256, 0), Record(256, 0));
        DeviceInfo first{};
        int connected = -1;
        ASSERT_EQ(Init(&first, &connected), 0);
        EXPECT_EQ(connected, units);
        EXPECT_EQ(RecordCalls(),
                  std::vector<std::string>{"CommGetMFGData(" + std::to_string(units) + ")"});
        EXPECT_STREQ(first.serialNumber, sim::DefaultRecordFields(units == 1).serialNumber.c_str());

        // A repeated call only refills, from the unit that was brought up.
        fakecomm::Reset();
        Present(units);
        DeviceInfo again;
        std::memset(&again, 0x55, sizeof again);
        connected = -1;
        ASSERT_EQ(Init(&again, &connected), 0);
        // connected stays -1: a refill does not write it.
        EXPECT_EQ(connected, -1);  // not written by a refill
        // The second struct started as 0x55 bytes, so byte-for-byte equality shows the refill
        // writes every byte, the same bytes the first bring-up gave.
        EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
        const std::string vid = scanner::VendorIdText();
        EXPECT_EQ(fakecomm::Calls(),
                  std::vector<std::string>{"CommIsDeviceConnected(-1," + vid + ",3100)"});
        // Torn down so the next pass brings up from scratch.
        Quorvel_Enroll_UninitDevice();
    }
}

TEST_F(BringUp, NullOutputsAreRefusedBeforeTheDeviceIsTouched) {
    DeviceInfo info{};
    int connected = -1;
    EXPECT_EQ(Init(nullptr, &connected), QUORVEL_ERR_NULL_DEVICE_INFO);
    EXPECT_EQ(Init(&info, nullptr), QUORVEL_ERR_NULL_OBJECT);
    // No communication call is made for either null output.
    EXPECT_TRUE(fakecomm::Calls().empty());
    // Also on the refill path of an initialised SDK.
    ASSERT_EQ(Init(&info, &connected), 0);
    EXPECT_EQ(Init(nullptr, &connected), QUORVEL_ERR_NULL_DEVICE_INFO);
    EXPECT_EQ(Init(&info, nullptr), QUORVEL_ERR_NULL_OBJECT);
}

TEST_F(BringUp, DamagedRecordsAreRepairedOnlyFromASoundBackup) {
    // flipByte changes one byte of the built record, which the cases call a CRC failure.
    auto flipped = [](int unit) { return Edited(unit, [](auto& f) { f.flipByte = 100; }); };
    auto badSerial = [](int unit) {
        return Edited(unit, [](auto& f) { f.serialNumber = "123X567"; });
    };
    // Three call patterns: a failure no backup can help with, a backup read and rejected, and a
    // full repair that restores and reads the primary again.
    const std::vector<std::string> noRepair = {"CommGetMFGData(1)"};
    const std::vector<std::string> backupOnly = {"CommGetMFGData(1)", "CommGetMFGBackupData(1)"};
    const std::vector<std::string> repaired = {"CommGetMFGData(1)", "CommGetMFGBackupData(1)",
                                               "CommRestoreMFGData(1)", "CommGetMFGData(1)"};
    struct Case {
        const char* name;
        Record primary;
        Record backup;
        int expected;
        std::vector<std::string> calls;
        const char* failing = nullptr;  // a communication call made to fail
    };
    // Repair is tried for a CRC failure, a bad serial, payload length 251 and a 100-byte short
    // read; a backup of the other unit, a damaged backup or a failing backup call all end in
    // MFG_ERR_INIT.
    const Case cases[] = {
        {"CRC failure, sound backup", flipped(1), Good(1), 0, repaired},
        {"bad serial, sound backup", badSerial(1), Good(1), 0, repaired},
        {"CRC failure, backup bad too", flipped(1), flipped(1), MFG_ERR_INIT, backupOnly},
        {"CRC failure, backup of the other unit", flipped(1), Good(2), MFG_ERR_INIT, backupOnly},
        {"CRC failure, backup unreadable", flipped(1), Good(1), MFG_ERR_INIT, backupOnly,
         "CommGetMFGBackupData"},
        {"CRC failure, restore fails",
         flipped(1),
         Good(1),
         MFG_ERR_INIT,
         {"CommGetMFGData(1)", "CommGetMFGBackupData(1)", "CommRestoreMFGData(1)"},
         "CommRestoreMFGData"},
        {"payload length 251", Edited(1, [](auto& f) { f.payloadLength = 251; }), Good(1), 0,
         repaired},
        {"all-X serial is not repaired", Edited(1, [](auto& f) { f.serialNumber = "XXXXXXXXXX"; }),
         Good(1), MFG_ERR_INIT, noRepair},
        {"right unit's record on the left", Good(2), Good(1), MFG_ERR_INIT, noRepair},
        {"vendor text in other case",
         Edited(1, [](auto& f) { f.vendorIdText = Lower(scanner::VendorIdText()); }), Good(1),
         MFG_ERR_INIT, noRepair},
        {"short read", Truncated(Good(1), 100), Good(1), 0, repaired},
        {"image width not a multiple of 4", Edited(1, [](auto& f) { f.imageWidth = "0642"; }),
         Good(1), MFG_ERR_INIT, noRepair},
        {"negative image height", Edited(1, [](auto& f) { f.imageHeight = "-480"; }), Good(1),
         MFG_ERR_INIT, noRepair},
        {"raw size not the sensor's", Edited(1, [](auto& f) { f.rawWidth = "9999"; }), Good(1),
         MFG_ERR_INIT, noRepair},
        {"image larger than the frame", Edited(1, [](auto& f) { f.imageHeight = "0800"; }), Good(1),
         MFG_ERR_INIT, noRepair},
        {"unknown firmware", Edited(1, [](auto& f) { f.firmwareVersion = "01.00.02.02"; }), Good(1),
         QUORVEL_ERR_INVALID_FIRMWARE, noRepair},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Present(IRIS_POSITION_LEFT);
        SetRecords(1, c.primary, c.backup);
        // -42 is made to fail the named call, yet the expected result stays MFG_ERR_INIT: the
        // failing call's code is not passed on.
        if (c.failing != nullptr) fakecomm::SetResult(c.failing, -42);
        DeviceInfo info{};
        int connected = -1;
        EXPECT_EQ(Init(&info, &connected), c.expected);
        EXPECT_EQ(RecordCalls(), c.calls);
        if (c.expected != 0) {
            // On every failure the primary must be the record the case supplied, so no backup was
            // written over it.
            EXPECT_EQ(Primary(1), c.primary) << "the primary record was replaced";
            // A failed bring-up leaves the SDK uninitialised, with state UNINITIALISED rather than
            // the LOADED of a fresh library.
            EXPECT_FALSE(quorvel::Sdk().initialised.load());
            EXPECT_EQ(quorvel::Sdk().state.load(), SDK_STATE_UNINITIALISED);
        }
    }
}

TEST_F(BringUp, StepFailuresGiveTheirCodes) {
    struct Case {
        const char* name;
        const char* failing;
        int result;
        int expected;
    };
    // A failing presence check or callback registration is mapped to an SDK code; failures to open
    // units or read a record pass their own code through.
    const Case cases[] = {
        {"scanner absent", "CommIsDeviceConnected", -11, QUORVEL_ERR_NOT_CONNECTED},
        {"units cannot be opened", "CommInitDevice", -9, -9},
        {"record cannot be read", "CommGetMFGData", -41, -41},
        {"callback not registered", "CommRegisterCallback", -2, QUORVEL_ERR_REGISTER_CALLBACK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fakecomm::SetResult(c.failing, c.result);
        DeviceInfo info{};
        int connected = -1;
        EXPECT_EQ(Init(&info, &connected), c.expected);
        EXPECT_FALSE(quorvel::Sdk().initialised.load());
        // An empty final bitmap shows the buffers were released on the failure path.
        EXPECT_TRUE(quorvel::Sdk().buffers[0].finalBmp.empty()) << "buffers left allocated";
    }

    // The record library finds no product on the bus: its 1 is passed on.
    SetUp();
    sim::Scanner::Get().Unplug(sim::Side::Left);
    sim::Scanner::Get().Unplug(sim::Side::Right);
    DeviceInfo info{};
    int connected = -1;
    EXPECT_EQ(Init(&info, &connected), 1);
    // Plugged back in so later tests find the bus as SetUp expects.
    sim::Scanner::Get().Reset();
}

TEST_F(BringUp, TeardownReleasesEverything) {
    DeviceInfo info{};
    int connected = -1;
    ASSERT_EQ(Init(&info, &connected), 0);
    // Set so the check below shows teardown clears it.
    quorvel::Sdk().isFinal = true;
    fakecomm::Reset();
    EXPECT_EQ(Quorvel_Enroll_UninitDevice(), 0);
    // Teardown makes exactly one communication call, the close.
    EXPECT_EQ(fakecomm::Calls(), std::vector<std::string>{"CommCloseDevice()"});

    quorvel::SdkContext& sdk = quorvel::Sdk();
    EXPECT_EQ(sdk.state.load(), SDK_STATE_UNINITIALISED);
    EXPECT_FALSE(sdk.initialised.load());
    EXPECT_FALSE(sdk.isFinal.load());
    // Teardown marks any capture done with result CAPTURE_STOP.
    EXPECT_TRUE(sdk.isCaptureDone.load());
    EXPECT_EQ(sdk.captureResult.load(), QUORVEL_ERR_CAPTURE_STOP);
    for (const quorvel::EyeBuffers& b : sdk.buffers) {
        // Capacity, not size, is checked: clearing a vector keeps its memory, so zero capacity
        // shows the buffers were released.
        EXPECT_EQ(b.raw.capacity() + b.processed.capacity() + b.finalFrame.capacity() +
                      b.bitmap.capacity() + b.finalBmp.capacity() + b.previewBmp.capacity(),
                  0u);
    }
    EXPECT_EQ(sdk.finalImagePara.LeftImageBuffer, nullptr);
    EXPECT_EQ(sdk.previewImagePara.RightImageBuffer, nullptr);
    // The record library is closed as well.
    Record record = Good(1);
    MFGInfo mfg{};
    // With the record library closed, parsing even a sound record fails with -3010.
    EXPECT_EQ(
        GetMFGProcess(record.data(), 256, &mfg, scanner::VendorIdText(), "3100", "v", "KALDROL"),
        -3010);
    // A second teardown on an already torn-down SDK still returns 0.
    EXPECT_EQ(Quorvel_Enroll_UninitDevice(), 0);
}

TEST(BringUpHelpers, FirmwareAndTrimming) {
    const char* vid = scanner::VendorIdText();
    struct Case {
        const char* text;
        bool valid;
        int flag;
    };
    const Case cases[] = {
        {"01.00.02.01", true, 1}, {"01.00.01.00", true, 0}, {"01.00.02.02", false, -1},
        {"abc", false, -1},       {"", false, -1},          {"01.00.02.01.00", false, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quorvel::ValidateDeviceFirmware(vid, "3100", c.text), c.valid) << c.text;
        // The flag is written on every call, invalid ones included, so each case checks the flag
        // that call left.
        EXPECT_EQ(quorvel::Sdk().firmwareFlag.load(), c.flag) << c.text;
    }
    // A known firmware is still refused under another vendor or product ID.
    EXPECT_FALSE(quorvel::ValidateDeviceFirmware("0000", "3100", "01.00.02.01"));
    EXPECT_FALSE(quorvel::ValidateDeviceFirmware(vid, "3101", "01.00.02.01"));

    // Leading and trailing spaces, tabs and newlines go, inner blanks stay, and an all-blank text
    // becomes empty.
    const std::pair<const char*, const char*> trims[] = {
        {" 01.00.02.01 ", "01.00.02.01"}, {"\t a b \n", "a b"}, {"   ", ""}, {"", ""}, {"x", "x"}};
    for (const auto& [in, out] : trims) {
        // TrimSpaces edits in place, so the literal is copied into a writable buffer first.
        char text[32];
        std::strcpy(text, in);
        quorvel::TrimSpaces(text);
        EXPECT_STREQ(text, out);
    }
}

TEST_F(BringUp, BlanksAroundTheFirmwareTextStillValidate) {
    // A leading blank in the record's firmware text must not make the bring-up refuse it.
    SetRecords(1, Edited(1, [](auto& f) { f.firmwareVersion = " 01.00.01.00"; }), Good(1));
    Present(IRIS_POSITION_LEFT);
    DeviceInfo info{};
    int connected = -1;
    ASSERT_EQ(Init(&info, &connected), 0);
    EXPECT_EQ(quorvel::Sdk().firmwareFlag.load(), 0);
    EXPECT_STREQ(quorvel::Sdk().units[0].mfgInfo.firmwareVersion, "01.00.01.00");
}

}  // namespace
