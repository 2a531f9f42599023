#pragma once
// The simulated scanner: two camera units (left, right) behind platform/usb. It answers the
// vendor control requests and logs each one, keeps each unit's EEPROM records, streams frames in
// the scanner's bulk format and lets tests and a running service plug, unplug and break things.
//
// One process-wide instance. On first use it reads the settings file named by $VDM_SIM_SETTINGS
// (if set) and, when the settings or $VDM_SIM_SOCKET name one, serves the control socket.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

enum class Side { Left = 0, Right = 1 };
const char* SideName(Side side);  // "left" / "right"

inline constexpr int kFrameWidth = 1280;
inline constexpr int kFrameHeight = 720;
inline constexpr int kHeaderBytes = 512;
inline constexpr int kPixelBytes = kFrameWidth * kFrameHeight;
inline constexpr int kFrameBytes = kHeaderBytes + kPixelBytes;  // 922,112
inline constexpr std::uint8_t kMarker[5] = {0xFF, 0x00, 0x0F, 0x00, 0xFF};

// Index stamped into the first four pixels of row 0 (base-254 digits, most significant first).
void StampFrameIndex(std::uint8_t* pixels, std::uint64_t index);
std::uint64_t FrameIndexFromPixels(const std::uint8_t* pixels);

// Renders one frame's W x H pixels. Values above 0xFE are clamped, so that no byte of the
// stream can be taken for a marker. Default: a fixed pattern carrying the frame index.
using FrameSource =
    std::function<void(Side side, std::uint64_t frameIndex, int irLevel, std::uint8_t* pixels)>;

struct UnitIdentity {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::string driverName;                        // "KALDROL", "KALDROR-TGT", ...
    std::optional<std::string> busDescription;     // absent: the property cannot be read
    std::optional<std::string> deviceDescription;  // absent: the property cannot be read
    std::optional<std::uint32_t> problemCode;      // absent: cannot be read; non-zero: broken
    std::string serial;                            // instance serial of the USB device
};

struct RequestLogEntry {
    std::chrono::steady_clock::time_point time;
    Side unit;
    int handle;  // the open device handle the request came through
    std::uint8_t request;
    bool in;  // from device
    std::uint16_t value;
    std::uint16_t index;
    std::int32_t length;  // requested length
    bool ok;
};

struct UnitStatus {
    bool attached;
    int initCount[2];  // 0xAA, 0xAB received
    bool lightOn;
    int irLevel;
    bool visOn;
    int visValue;
    int visFrequency;
    std::uint64_t nextFrameIndex;      // frame the stream is in
    std::uint64_t transfersCompleted;  // with data
    int pendingTransfers;
};

// One-shot faults for the n-th bulk transfer of a unit (counted from 1 over the unit's life).
enum class TransferFault {
    Short,       // completes with `value` bytes; the stream continues after them
    Zero,        // completes with no data (the library reads this as a lost unit)
    FinishFail,  // data consumed but the finish reports failure
    StartFail,   // the start is refused with a non-zero status
};

// A queued bulk read. Owned jointly by the endpoint that queued it and the unit's FIFO.
struct Transfer {
    enum class State { Pending, Done, Failed };
    std::uint8_t* buffer = nullptr;
    std::int32_t length = 0;
    int handle = 0;
    std::uint64_t number = 0;  // 1-based over the unit's life
    State state = State::Pending;
    std::int32_t bytes = 0;
    bool finishFails = false;
    bool startFailed = false;
    std::chrono::steady_clock::time_point queuedAt;
    std::function<void()> done;  // called once, under the scanner's lock, when it completes
};

// What an opened device handle knows of its unit.
struct OpenedDevice {
    Side side;
    int handle;
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::string driverName;
};

// One row of the device-enumeration snapshot (presence scans).
struct ListedDevice {
    Side side;
    UnitIdentity identity;
    std::uint64_t generation;  // grows each time the unit is unplugged (or reset)
};

class Scanner {
public:
    static Scanner& Get();

    // Back to the defaults: both units attached with good records and the default identities,
    // frame rate 0, time scale 1, no faults, empty log. Open handles of before go dead.
    void Reset();

    // ---- settings and faults (tests, settings file, control socket) ----
    void Plug(Side side);
    void Unplug(Side side);
    // Both units under one hold of the lock, so that a presence poll sees both or neither
    // (the control command's side "both").
    void PlugBoth();
    void UnplugBoth();
    bool IsAttached(Side side);
    void SetIdentity(Side side, const UnitIdentity& identity);
    UnitIdentity Identity(Side side);
    static UnitIdentity DefaultIdentity(Side side);
    void SetFirstInEnumeration(Side side);   // which unit enumerates first
    void SetDeviceObjectFailure(bool fail);  // creating a device object throws std::bad_alloc
    void SetInfoSetFailure(bool fail);       // the presence scan's info set cannot be created

    void SetFrameRate(double fps);  // 0: as fast as transfers are queued
    double FrameRate();
    // Multiplies every time-out of the USB layer (0.01 makes 1500 ms last 15 ms).
    void SetTimeScale(double scale);
    double TimeScale();
    void SetStartOffset(Side side, std::uint32_t offset);  // stream starts this far into a frame
    void SetStall(Side side, bool stalled);                // transfers stop completing
    void AddTransferFault(Side side, std::uint64_t transferNumber, TransferFault fault,
                          std::int32_t value = 0);
    std::uint64_t TransfersStarted(Side side);
    void DamageMarker(Side side, std::uint64_t frameIndex);  // that frame's marker is broken
    // Frame `frameIndex` is `delta` bytes longer (or shorter), which moves the next marker.
    void ShiftNextMarker(Side side, std::uint64_t frameIndex, int delta);
    void SetFrameSource(FrameSource source);  // null: the default pattern

    void SetRequestFailure(Side side, std::uint8_t request, bool fail);
    void SetRecordWriteProtect(Side side, bool protect);  // writes of the primary record fail
    void SetRequestShortLength(Side side, std::uint8_t request, std::optional<std::int32_t> len);
    void SetControlLatency(std::chrono::microseconds latency);
    std::vector<RequestLogEntry> RequestLog();
    void ClearRequestLog();
    int ControlOverlaps();  // requests that overlapped on one control endpoint object
    void NoteControlOverlap();

    void SetPrimaryRecord(Side side, const std::array<std::uint8_t, 256>& record);
    void SetBackupRecord(Side side, const std::array<std::uint8_t, 256>& record);
    std::array<std::uint8_t, 256> PrimaryRecord(Side side);
    std::array<std::uint8_t, 256> BackupRecord(Side side);

    UnitStatus Status(Side side);

    // Applies one "key = value" setting or one control command; the text of an error, or "".
    std::string Apply(const std::string& line);
    std::string ApplyCommand(const std::string& line);
    std::string LoadSettingsFile(const std::string& path);
    std::string StatusText();

    // ---- backend of platform/usb ----
    std::vector<ListedDevice> ListDevices();  // attached units, in enumeration order
    int OpenableCount();                      // attached units with a working driver
    std::optional<OpenedDevice> Open(int index);
    void Close(int handle);  // cancels the handle's pending transfers
    bool HandleAlive(int handle);
    bool ControlTransfer(int handle, std::uint8_t requestType, std::uint8_t request,
                         std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                         std::int32_t& length);
    std::shared_ptr<Transfer> BeginBulk(int handle, std::uint8_t* buffer, std::int32_t length,
                                        std::function<void()> done);
    void AbortBulk(int handle);  // cancels every pending transfer of the handle's unit
    // Completes what the frame rate allows by now; the time the next pending transfer of the
    // handle's unit is due (max() when nothing is due: none pending, stalled or detached).
    std::chrono::steady_clock::time_point Pump(int handle);
    bool DeviceObjectFailure();
    bool InfoSetFailure();

    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    ~Scanner();

private:
    Scanner();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Serves control commands on a UNIX stream socket, one command per line, one reply line each.
// Runs until destroyed.
class ControlServer {
public:
    explicit ControlServer(std::string path);
    ~ControlServer();
    bool Listening() const { return fd >= 0; }

private:
    void Run(std::stop_token stop);
    std::string path;
    int fd = -1;
    int wakeFds[2] = {-1, -1};
    std::jthread thread;
};

}  // namespace sim
