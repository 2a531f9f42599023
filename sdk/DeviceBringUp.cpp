// Quorvel_Enroll_InitDevice_VDM and Quorvel_Enroll_UninitDevice: the units are opened, their
// manufacturing records read, checked (repaired from the backup when damaged) and parsed, the
// firmware validated, the image library initialised and the capture buffers allocated.

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "Comm.h"
#include "DeviceLayer.h"
#include "ExportChecks.h"
#include "IPL_Kaldro.h"
#include "KeyFile.h"
#include "MfgLib.h"
#include "ScannerIds.h"
#include "SdkContext.h"
#include "SdkLog.h"

namespace quorvel {
namespace {

// Log lines of the bring-up's steps carry the export's name.
constexpr const char* kInitDevice = "Quorvel_Enroll_InitDevice_VDM";
// The version text handed to the record parser on the first read; the backup check and the read
// after a restore pass kRestoredVersionText instead.
constexpr const char* kFirstVersionText = "01.00.01.06";
constexpr const char* kRestoredVersionText = "0.1.0.1";
constexpr int kFirmwareFlagOne = 1000201;   // "01.00.02.01"
constexpr int kFirmwareFlagZero = 1000100;  // "01.00.01.00"
constexpr int kTeardownPauseMs = 200;
// Atomic so a test hook on one thread can change the pause while a teardown on another reads it;
// constinit makes it hold 200 before any dynamic initialisation runs.
constinit std::atomic<int> teardownPauseMs{kTeardownPauseMs};

// Unit 1 gets the first model text and any other unit the second; the text is handed to the record
// parser with each read.
const char* ModelText(int unit) {
    return unit == 1 ? "KALDROL" : "KALDROR";
}

// Left gives unit 1 and right gives unit 2; any other value, including both, gives {1, 2}.
std::vector<int> UnitList(int units) {
    if (units == IRIS_POSITION_LEFT) return {1};
    if (units == IRIS_POSITION_RIGHT) return {2};
    return {1, 2};
}

// Units count from 1, so unit 1 maps to units[0] and unit 2 to units[1]; within this file the unit
// numbers come from UnitList.
EyeUnitRecord& Unit(int unit) {
    return Sdk().units[static_cast<size_t>(unit - 1)];
}

template <size_t N>
void CopyText(char (&field)[N], const char* text) {
    // strncpy leaves the field unterminated when the text fills N - 1 characters, so the next line
    // always terminates it; longer text is cut to N - 1 characters.
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

// Fixed texts go into DeviceInfo with any blanks removed.
template <size_t N>
void CopyFixedText(char (&field)[N], const char* text) {
    // Only non-blank characters are copied, stopping when the field is full: " Gray 8" would
    // become "Gray8".
    size_t out = 0;
    for (; *text != '\0' && out < N - 1; ++text) {
        if (!std::isspace(static_cast<unsigned char>(*text))) field[out++] = *text;
    }
    field[out] = '\0';
}

// Reads and parses one unit's record; on a CRC or serial failure verifies the backup, restores
// it over the primary and reads again. 0 or -3013 (or the first read's communication code).
int ReadUnitRecord(int unit) {
    // The primary record is read and parsed first; a repair is tried only for CRC and serial
    // failures, and the unit's record holds the primary's parse only when 0 is returned.
    EyeUnitRecord& record = Unit(unit);
    const char* vid = VendorIdText();
    const char* pid = ProductIdText();
    uint8_t buffer[MFG_RECORD_LENGTH] = {};
    uint32_t length = 0;
    // A communication failure on this first read is returned unchanged; every later failure
    // becomes MFG_ERR_INIT.
    int code = CommGetMFGData(buffer, &length, unit);
    if (code != 0) {
        LogErrorReason(kInitDevice, __LINE__, code, "CommGetMFGData Fail.");
        return code;
    }
    // Cleared before parsing so fields left by an earlier bring-up or a partial parse never
    // survive.
    std::memset(&record.mfgInfo, 0, sizeof record.mfgInfo);
    code = GetMFGProcess(buffer, length, &record.mfgInfo, vid, pid, kFirstVersionText,
                         ModelText(unit));
    if (code == 0) return 0;
    LogErrorReason(kInitDevice, __LINE__, code, "GetMFGProcess Fail.");
    // Only these two parse errors can be repaired from the backup; any other parse error ends the
    // read as MFG_ERR_INIT.
    if (code != MFG_ERR_CRC_VALIDATION && code != MFG_ERR_CORRUPTED_SERIAL) return MFG_ERR_INIT;

    // The backup must itself be sound before it may replace the primary: a bad backup (or a
    // primary that only read badly) must not cost the unit its one good record.
    uint8_t backup[MFG_RECORD_LENGTH] = {};
    uint32_t backupLength = 0;
    code = CommGetMFGBackupData(backup, &backupLength, unit);
    if (code != 0) {
        LogErrorReason(kInitDevice, __LINE__, code, "CommGetMFGBackupData Fail.");
        return MFG_ERR_INIT;
    }
    // The backup is parsed into a throw-away record, so checking it leaves the unit's record
    // alone.
    MFGInfo scratch{};
    code = GetMFGProcess(backup, backupLength, &scratch, vid, pid, kRestoredVersionText,
                         ModelText(unit));
    if (code != 0) {
        LogErrorReason(kInitDevice, __LINE__, code, "Backup MFGData Fail.");
        return MFG_ERR_INIT;
    }

    // The restore is issued only after the backup has parsed without error.
    code = CommRestoreMFGData(unit);
    if (code != 0) {
        LogErrorReason(kInitDevice, __LINE__, code, "CommRestoreMFGData Fail.");
        return MFG_ERR_INIT;
    }
    // The length is reset so the re-read reports only what the restored primary holds.
    length = 0;
    code = CommGetMFGData(buffer, &length, unit);
    if (code != 0) {
        LogErrorReason(kInitDevice, __LINE__, code, "CommGetMFGData Fail.");
        return MFG_ERR_INIT;
    }
    std::memset(&record.mfgInfo, 0, sizeof record.mfgInfo);
    code = GetMFGProcess(buffer, length, &record.mfgInfo, vid, pid, kRestoredVersionText,
                         ModelText(unit));
    if (code != 0) {
        LogErrorReason(kInitDevice, __LINE__, code, "CommGetMFGData Fail After Restore MFGData.");
        return MFG_ERR_INIT;
    }
    return 0;
}

int ParseHexId(const char* text) {
    // Base 16, stopping at the first non-hex character; text with no hex digits yields 0.
    return static_cast<int>(std::strtol(text, nullptr, 16));
}

}  // namespace

void SetTeardownPauseForTest(std::chrono::milliseconds pause) {
    // Zero or a negative pause restores the shipped 200 ms.
    teardownPauseMs.store(pause.count() > 0 ? static_cast<int>(pause.count()) : kTeardownPauseMs);
}

std::mutex& DeviceMutex() {
    // A function-local static, built on first use, so it exists whichever thread (host, hot-plug,
    // unloader) calls first.
    static std::mutex mutex;
    return mutex;
}

bool RecordSizesUsable(int rawWidth, int rawHeight, int imageWidth, int imageHeight) {
    // Frames arrive as the sensor's full 1280 x 720; the processed image is cut from them, and a
    // BMP row has no room for padding, so the width is a multiple of 4.
    if (rawWidth <= 0 || rawHeight <= 0 || imageWidth <= 0 || imageHeight <= 0) return false;
    // The product is taken in long long so oversized records cannot overflow int before the
    // compare: 1280 * 720 = 921600.
    if (static_cast<long long>(rawWidth) * rawHeight != 1280LL * 720LL) return false;
    if (imageWidth > rawWidth || imageHeight > rawHeight) return false;
    // For example, a width of 640 passes and 642 fails.
    return imageWidth % 4 == 0;
}

void AdoptUnitRecord(int unit) {
    EyeUnitRecord& record = Unit(unit);
    const MFGInfo& mfg = record.mfgInfo;
    // Capture and GetIplParseData read these copies, not the parsed record, so this must run
    // before the buffers are sized.
    record.rawWidth = mfg.rawWidth;
    record.rawHeight = mfg.rawHeight;
    record.calibration1 = mfg.calibration1;
    record.calibration2 = mfg.calibration2;
    record.calibration3 = mfg.calibration3;
    record.calibration4 = mfg.calibration4;
    record.imageWidth = mfg.imageWidth;
    record.imageHeight = mfg.imageHeight;
    record.pixelResolution = mfg.pixelResolution;
}

int SetDeviceInfo(DeviceInfo* info, int unit) {
    if (info == nullptr) return QUORVEL_ERR_NULL_DEVICE_INFO;
    const EyeUnitRecord& record = Unit(unit);
    const MFGInfo& mfg = record.mfgInfo;
    // Each call clears and refills the whole structure, so when both units are listed the last
    // unit's identity is the one left in *info.
    std::memset(info, 0, sizeof *info);
    CopyFixedText(info->modality, "TwoIris");
    CopyText(info->deviceMake, mfg.makerText);
    CopyFixedText(info->deviceModel, kDeviceName);
    CopyFixedText(info->hardwareRev, "1.2");
    CopyText(info->firmwareRev, mfg.firmwareVersion);
    CopyText(info->serialNumber, mfg.serialNumber);
    info->detection = 0;
    info->video = 1;
    info->autoCapture = 1;
    info->disableAutoCapture = 1;
    info->userFeedback = 0;
    info->graphicalFeedback = 0;
    CopyFixedText(info->videoFormatId, "1");
    // Both positions are reported whichever unit filled the structure.
    info->biometricPosition = IRIS_POSITION_BOTH;
    info->videoWidth = record.imageWidth;
    info->videoHeight = record.imageHeight;
    CopyFixedText(info->pixelFormat, "Gray8");
    info->pixelResolution = record.pixelResolution;
    // Five entries are filled; only the first describes a format, and the rest get "0" texts and
    // zero sizes and resolution.
    for (int i = 0; i < 5; ++i) {
        SampleFormatInfo& format = info->sampleFormats[i];
        const bool used = i == 0;
        CopyFixedText(format.formatId, used ? "1" : "0");
        CopyFixedText(format.sampleFormatId, used ? "ISO_IEC_19794_6_2005" : "0");
        CopyFixedText(format.views, used ? "2" : "0");
        format.width = used ? 320 : 0;
        format.height = used ? 240 : 0;
        format.pixelResolution = used ? record.pixelResolution : 0;
    }
    return QUORVEL_SUCCESS;
}

void TrimSpaces(char* text) {
    if (text == nullptr) return;
    size_t end = std::strlen(text);
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    // Trailing blanks go first, then the leading ones: "  1.0 " ends at 5, starts at 2, and moving
    // 4 bytes (terminator included) gives "1.0".
    text[end] = '\0';
    size_t start = 0;
    while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    std::memmove(text, text + start, end - start + 1);
}

bool ValidateDeviceFirmware(const char* vendorIdText, const char* productIdText,
                            const char* firmwareText) {
    SdkContext& sdk = Sdk();
    try {
        std::string digits;
        // A null text leaves digits empty, which makes stoi throw; the catch then ends at flag -1.
        for (const char* p = firmwareText; p != nullptr && *p != '\0'; ++p) {
            if (*p != '.') digits += *p;
        }
        const int value = std::stoi(digits);
        // Both ids must match the scanner's; the firmware number alone never sets flag 0 or 1.
        const bool scanner = vendorIdText != nullptr && productIdText != nullptr &&
                             std::strcmp(vendorIdText, scanner::VendorIdText()) == 0 &&
                             std::strcmp(productIdText, scanner::kProductIdText) == 0;
        if (scanner && value == kFirmwareFlagOne) {
            sdk.firmwareFlag.store(1);
            return true;
        }
        if (scanner && value == kFirmwareFlagZero) {
            sdk.firmwareFlag.store(0);
            return true;
        }
    } catch (const std::exception& e) {
        LogException("ValidateDeviceFirmware", __LINE__, e.what());
    }
    // Reached by an unknown firmware number, other ids, or any exception thrown above.
    sdk.firmwareFlag.store(-1);
    return false;
}

int GetIplParseData() {
    SdkContext& sdk = Sdk();
    for (EyeUnitRecord& unit : sdk.units) {
        // One byte per pixel plus the header: a 640 x 480 image needs 307200 bytes plus
        // IPL_BMP_HEADER_LENGTH.
        unit.bmpLength = unit.imageWidth * unit.imageHeight + IPL_BMP_HEADER_LENGTH;
    }
    auto sizeOf = [&](int eye, bool raw) {
        const EyeUnitRecord& u = sdk.units[static_cast<size_t>(eye)];
        // Raw buffers take the sensor's full frame (1280 x 720 gives 921600 bytes); the others
        // take the processed image size.
        return static_cast<size_t>(raw ? u.rawWidth * u.rawHeight : u.imageWidth * u.imageHeight);
    };
    auto bmpOf = [&](int eye) { return static_cast<size_t>(sdk.units[eye].bmpLength); };
    struct Step {
        const char* name;
        // A reference, so each step's assign fills the SdkContext's buffer itself.
        PageBytes& buffer;
        size_t size;
    };
    auto& l = sdk.buffers[kLeftEye];
    auto& r = sdk.buffers[kRightEye];
    // The names are only log labels; each buffer appears once per eye.
    const Step steps[] = {
        {"pBitmapImage", l.bitmap, bmpOf(kLeftEye)},
        {"pBitmapImage", r.bitmap, bmpOf(kRightEye)},
        {"RawImageBufferLeft", l.raw, sizeOf(kLeftEye, true)},
        {"RawImageBufferRight", r.raw, sizeOf(kRightEye, true)},
        {"finalFrame", l.finalFrame, sizeOf(kLeftEye, false)},
        {"finalFrame", r.finalFrame, sizeOf(kRightEye, false)},
        {"finalFrame", l.processed, sizeOf(kLeftEye, false)},
        {"finalFrame", r.processed, sizeOf(kRightEye, false)},
        {"stpreviewImagePara.BoxedBmpImage", l.finalBmp, bmpOf(kLeftEye)},
        {"stpreviewImagePara.BoxedBmpImage", r.finalBmp, bmpOf(kRightEye)},
        {"stImagePara.BoxedBmpImage", l.previewBmp, bmpOf(kLeftEye)},
        {"stImagePara.BoxedBmpImage", r.previewBmp, bmpOf(kRightEye)},
    };
    for (const Step& step : steps) {
        try {
            // Allocation runs outside sdk.lock; the first bad_alloc frees every buffer filled so
            // far, so nothing is left half allocated.
            step.buffer.assign(step.size, 0);
        } catch (const std::bad_alloc&) {
            NativeLog().Error(
                StringPrintf("%s - Line#[%d] ErrorCode#[%d] - Failed to allocate memory(%s).",
                             __func__, __LINE__, QUORVEL_ERR_SERIAL_MEMORY, step.name));
            FreeCaptureBuffers();
            return QUORVEL_ERR_SERIAL_MEMORY;
        }
    }
    std::lock_guard guard(sdk.lock);
    // Pointers are taken only after every assign, since an assign may move a buffer's storage; the
    // other two fields start at 0.
    sdk.finalImagePara = {l.finalBmp.data(), 0, r.finalBmp.data(), 0};
    sdk.previewImagePara = {l.previewBmp.data(), 0, r.previewBmp.data(), 0};
    return QUORVEL_SUCCESS;
}

void FreeCaptureBuffers() {
    SdkContext& sdk = Sdk();
    // The image parameters are cleared in the same locked section that releases their buffers, so
    // a reader holding sdk.lock sees either both or neither.
    std::lock_guard guard(sdk.lock);
    sdk.finalImagePara = {};
    sdk.previewImagePara = {};
    for (EyeBuffers& b : sdk.buffers) b = EyeBuffers{};
}

int TearDownLocked() {
    SdkContext& sdk = Sdk();
    // No new frame or helper work from here on; a running capture's end is claimed.
    CloseCaptureGate();
    // Settings and flags go back to their defaults, so a bring-up after this starts from the same
    // values as a first one.
    sdk.timeoutMs.store(kDefaultTimeoutMs);
    sdk.minQuality.store(kDefaultMinQuality);
    sdk.maxQuality.store(kDefaultMaxQuality);
    sdk.requiredScore.store(kDefaultRequiredScore);
    sdk.initialised.store(false);
    sdk.isAutoCapture.store(false);
    sdk.isFinal.store(false);
    sdk.isTimedOut.store(false);
    sdk.isStopped.store(false);
    // A capture still waiting sees it finished, with the stop result.
    sdk.captureResult.store(QUORVEL_ERR_CAPTURE_STOP);
    sdk.isCaptureDone.store(true);
    sdk.state.store(SDK_STATE_UNINITIALISED);

    // Closing stops streaming and waits for the frame threads that use the buffers.
    if (const int code = CommCloseDevice(); code != 0) {
        LogErrorReason("Quorvel_Enroll_UninitDevice", __LINE__, code, "CommCloseDevice Fail.");
    }
    // Older frame threads and the SDK's helpers may still use the buffers.
    WaitForCaptureWork();
    // Only MfgUnInit's code is returned; a CommCloseDevice failure is logged and the teardown goes
    // on.
    int result = MfgUnInit();
    if (result != 0) {
        LogErrorReason("Quorvel_Enroll_UninitDevice", __LINE__, result, "MfgUnInit Fail.");
    }
    // Freed only after the device is closed and capture work has been waited for, so no frame
    // thread still writes into them.
    FreeCaptureBuffers();
    // The settle pause comes last, after every resource is released, and DevicePause may shorten
    // it.
    std::this_thread::sleep_for(DevicePause(teardownPauseMs.load()));
    return result;
}

}  // namespace quorvel

using namespace quorvel;

extern "C" int Quorvel_Enroll_InitDevice_VDM(int /*reserved*/, const char* productName,
                                             int productNameLength, DeviceInfo* deviceInfo,
                                             int* connected) {
    // GuardedExport runs the body; fail logs the step's line and reason and returns the code it
    // was given.
    const int result = GuardedExport(__func__, __LINE__, [&]() -> int {
        if (SdkLoadFailed()) return QUORVEL_ERR_INIT_COMM;
        SdkContext& sdk = Sdk();
        auto fail = [&](int line, int code, const char* reason) {
            if (reason != nullptr) {
                LogErrorReason(kInitDevice, line, code, reason);
            } else {
                LogError(kInitDevice, line, code);
            }
            return code;
        };
        // A bring-up while a capture runs is refused; nothing is torn down.
        if (sdk.state.load() == SDK_STATE_CAPTURING) {
            return fail(__LINE__, QUORVEL_ERR_CAPTURE_ALREADY_STARTED, nullptr);
        }
        int code = CheckProductNameArguments(productName, productNameLength);
        if (code != 0) return fail(__LINE__, code, nullptr);
        code = CheckProductName(productName);
        if (code != 0) return fail(__LINE__, code, nullptr);
        // Outputs are checked before anything is touched.
        if (deviceInfo == nullptr) return fail(__LINE__, QUORVEL_ERR_NULL_DEVICE_INFO, nullptr);
        if (connected == nullptr) return fail(__LINE__, QUORVEL_ERR_NULL_OBJECT, nullptr);

        const char* vid = VendorIdText();
        const char* pid = ProductIdText();
        int units = IRIS_POSITION_BOTH;
        // units receives which units are present; a nonzero return means no scanner.
        if (CommIsDeviceConnected(-1, vid, pid, &units) != 0) {
            return fail(__LINE__, QUORVEL_ERR_NOT_CONNECTED, nullptr);
        }

        // Deferred so LockDeviceForBringUp decides how the mutex is taken.
        std::unique_lock device(DeviceMutex(), std::defer_lock);
        LockDeviceForBringUp(device);
        // A repeated call only refills while the bring-up still holds every unit present; a unit
        // lost, or one present but not brought up, takes a new bring-up.
        if (sdk.initialised.load() && !sdk.unitLost.load() && sdk.broughtUpUnits.load() == units) {
            // Refill from the units actually brought up: an absent unit's empty record must not
            // overwrite the identity of the one that is there. connected is left as it is. Only
            // read: frame threads of a capture just stopped may still read the unit records.
            for (const int unit : UnitList(sdk.broughtUpUnits.load())) {
                // Each call overwrites *deviceInfo, so with both units the last listed one is
                // reported.
                code = SetDeviceInfo(deviceInfo, unit);
                if (code != 0) return fail(__LINE__, code, "SetDeviceInfo Fail.");
            }
            return static_cast<int>(QUORVEL_SUCCESS);
        }

        // The state is set to uninitialised before the teardown; the teardown's own result is
        // ignored.
        sdk.state.store(SDK_STATE_UNINITIALISED);
        TearDownLocked();

        code = MfgInit(vid, pid);
        if (code != 0) return fail(__LINE__, code, "MfgInit Fail.");
        // CommInitDevice may change units; *connected reports what it left.
        code = CommInitDevice(-1, vid, pid, 1, &units);
        if (code != 0) return fail(__LINE__, code, "CommInitDevice Fail.");
        *connected = units;
        // On failure the key file is read again only to find a reason for the log; the text
        // becomes "SetEncryptionKey Fail. Key file <problem>." when one is found.
        if (SetEncryptionKey(nullptr, 0, pid) != 0) {
            // The record library says only that it failed; the key file says why.
            std::string problem;
            vdm::keys::ReadKeyFrom(vdm::keys::KeyFilePath(), scanner::kRecordKeyName,
                                   scanner::kRecordKeyLength, &problem);
            const std::string reason = problem.empty()
                                           ? std::string("SetEncryptionKey Fail.")
                                           : "SetEncryptionKey Fail. Key file " + problem + ".";
            return fail(__LINE__, QUORVEL_ERR_ENCRYPTION_KEY, reason.c_str());
        }

        const std::vector<int> list = UnitList(units);
        // Every unit's record is read and size-checked before any is adopted, so a bad second
        // record leaves the first unit's sizes untouched.
        for (const int unit : list) {
            code = ReadUnitRecord(unit);
            if (code != 0) return fail(__LINE__, code, nullptr);
            const MFGInfo& mfg = Unit(unit).mfgInfo;
            if (!RecordSizesUsable(mfg.rawWidth, mfg.rawHeight, mfg.imageWidth, mfg.imageHeight)) {
                return fail(__LINE__, MFG_ERR_INIT, "MFGData image size out of range.");
            }
        }

        const int vendorId = ParseHexId(vid);
        const int productId = ParseHexId(pid);
        for (const int unit : list) {
            AdoptUnitRecord(unit);
            code = SetDeviceInfo(deviceInfo, unit);
            if (code != 0) return fail(__LINE__, code, "SetDeviceInfo Fail.");
            EyeUnitRecord& record = Unit(unit);
            TrimSpaces(record.mfgInfo.firmwareVersion);
            if (!ValidateDeviceFirmware(vid, pid, record.mfgInfo.firmwareVersion)) {
                return fail(__LINE__, QUORVEL_ERR_INVALID_FIRMWARE, "ValidateDeviceFirmware Fail.");
            }
            // The image library is initialised once per unit, with that unit's raw size.
            code = iplLibInit(record.rawWidth, record.rawHeight);
            if (code != 0) return fail(__LINE__, code, "iplLibInit Fail.");
            code = iplDeviceInit(vendorId, productId);
            if (code != 0) return fail(__LINE__, code, "iplDeviceInit Fail.");
        }

        // A unit that was away may come back at its own LED level: the next level is always sent.
        for (EyeCaptureState& eye : sdk.eyes) eye.infraredLevel = -1;

        code = GetIplParseData();
        // Any allocation failure is reported as QUORVEL_ERR_SERIAL_MEMORY; GetIplParseData has
        // already freed what it allocated.
        if (code != 0) return fail(__LINE__, QUORVEL_ERR_SERIAL_MEMORY, "GetIplParseData Fail.");

        // Static, so the pointer whose address is registered outlives this call.
        static CommCallback callbackVariable = nullptr;
        callbackVariable = &CommEventCallback;
        code = CommRegisterCallback(&callbackVariable);
        if (code < 0) {
            NativeLog().Error(
                StringPrintf("%s - Line#[%d] ErrorCode#[%d] - Failed to register callbak.",
                             kInitDevice, __LINE__, code));
            // Buffers are freed on failure; the state stays uninitialised from the teardown above.
            FreeCaptureBuffers();
            return static_cast<int>(QUORVEL_ERR_REGISTER_CALLBACK);
        }

        // The units and lost flag are recorded before the capture gate opens, and initialised and
        // the state are set last, after every step has passed.
        sdk.broughtUpUnits.store(units);
        sdk.unitLost.store(false);
        OpenCaptureGate();
        sdk.initialised.store(true);
        sdk.state.store(SDK_STATE_INITIALISED);
        return static_cast<int>(QUORVEL_SUCCESS);
    });
    // A failed bring-up of a present scanner is reported to the host again (hot-plug thread).
    NoteBringUp(result);
    return result;
}

extern "C" int Quorvel_Enroll_UninitDevice(void) {
    // No GuardedExport here, so this export catches its own exceptions and returns
    // QUORVEL_ERR_EXCEPTION for any of them.
    if (SdkLoadFailed()) return QUORVEL_ERR_INIT_COMM;
    try {
        // From inside a host callback, a teardown under way elsewhere is waiting for this thread.
        std::unique_lock device(DeviceMutex(), std::defer_lock);
        // When LockDeviceForTeardown declines the lock, success is returned without a teardown.
        if (!LockDeviceForTeardown(device)) return static_cast<int>(QUORVEL_SUCCESS);
        return TearDownLocked();
    } catch (const std::exception& e) {
        LogException(__func__, __LINE__, e.what());
    } catch (...) {
        LogException(__func__, __LINE__, nullptr);
    }
    return QUORVEL_ERR_EXCEPTION;
}
