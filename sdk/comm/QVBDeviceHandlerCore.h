#pragma once
// The one object behind the communication library's C interface: the two USB device objects,
// the state of both units, vendor requests, and bulk streaming with frame assembly.
// Internal to the library; tests reach it through CommTesting.h.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Comm.h"
#include "PageBlock.h"
#include "ScannerIds.h"
#include "UsbDevice.h"

// Presence scan for hot-plug polling; needs no handler. 0 with *connected = 0 both, 1 left,
// 2 right; -11 when no unit is found (or the scan cannot run).
int IsDeviceConnected(const char* vendorIdText, const char* productIdText, int* connected);

// Presence history (Presence.cpp). A unit's place: absent, present where the platform does not
// say, or its bus number and device address.
inline constexpr std::int64_t kUnitAbsent = 0;
inline constexpr std::int64_t kUnitPlaceUnknown = -1;
std::int64_t UnitPlace(std::uint32_t busNumber, std::uint32_t deviceAddress);
// The places the latest presence scan found; a change counts for the unit.
void NotePresence(std::int64_t left, std::int64_t right);
// A hot-plug event of the platform (usb::PresenceNotice).
void NotePresenceEvent(std::uint8_t busNumber, std::uint8_t deviceAddress, bool arrived);
void PresenceChanges(std::uint32_t* left, std::uint32_t* right);
void SetPresenceCallback(CommPresenceCallback callback);

// One node of a unit's chunk queue. The data block keeps room in front of the bytes, so that
// the unfinished frame of the previous chunk can be put before them without moving them.
struct FrameChunk {
    PageBlock block;
    std::uint8_t* data = nullptr;
    std::int32_t length = 0;
    std::int32_t sequence = 0;
    std::int32_t headroom = 0;  // free bytes before data
    std::int32_t scanFrom = 0;  // marker search resumes here: bytes before it hold none
    FrameChunk* next = nullptr;
};

// One of a unit's 64 bulk transfer slots, local to the streaming thread.
struct StreamSlot {
    std::uint8_t* buffer = nullptr;  // in the unit's slot pages, which the streaming thread owns
    std::unique_ptr<usb::Event> event;
    usb::Overlapped overlapped;
    usb::XferContext* context = nullptr;
};

// The large blocks of one unit's running capture (chunks, frame copies), kept for reuse until its
// streaming ends: each frame needs them anew, on threads that live for one frame.
class BlockPool {
public:
    explicit BlockPool(std::size_t keep) : keep(keep) {}
    // A block of at least `size` bytes, its first `zeroed` bytes zero-filled (new pages are
    // zero-filled whole): a kept one when there is one; empty when memory runs out.
    PageBlock Take(std::size_t size, std::size_t zeroed = 0);
    // Kept for the next Take while streaming runs and fewer than `keep` are kept, else released.
    void Give(PageBlock block);
    void Open();
    // Releases every kept block; blocks given back from now on are released at once.
    void Close();

private:
    std::mutex lock;
    std::vector<PageBlock> spare;
    const std::size_t keep;
    bool open = false;
};

struct FrameQueue {
    FrameChunk* head = nullptr;
    FrameChunk* tail = nullptr;
    std::int32_t nextSequence = 0;
    std::int32_t count = 0;
    std::mutex lock;
    BlockPool blocks{4};  // the streaming waits while four chunks are queued
};

class CQVBDeviceHandlerCore {
public:
    CQVBDeviceHandlerCore();
    ~CQVBDeviceHandlerCore();
    CQVBDeviceHandlerCore(const CQVBDeviceHandlerCore&) = delete;
    CQVBDeviceHandlerCore& operator=(const CQVBDeviceHandlerCore&) = delete;

    // Discovery, opening and initialisation.
    int LoadUSBLibrary();
    int UnloadUSBLibrary();
    int OpenDevices(int vendorId, int productId);
    int InitDevice(int reserved, const char* vendorIdText, const char* productIdText, int mode,
                   int* connected);
    int InitializeDevice_Internal();
    int CloseDevices();
    static std::string GuidToString(const scanner::Guid& guid);

    // Vendor control requests.
    int GetMFGData(std::uint8_t* buffer, std::uint32_t* length, int eye);
    int RestoreMFGData(int eye);
    int GetMFGBackupData(std::uint8_t* buffer, std::uint32_t* length, int eye);
    int SetIRLed(int level, int eye);
    int SetVISLed(int level, int eye, int firmwareFlag);
    int AdjustVISLedFrequency(int level, int eye);
    int StartLeftLight();
    int StartRightLight();
    int StopLeftLight();
    int StopRightLight();

    // Streaming and frame assembly.
    // Claims the interfaces of the selected units that are open: -19 when one is held by
    // another program (or cannot be claimed for another reason), else 0. A unit that has gone is
    // left to the stream, which reports it lost.
    int ClaimStreamedUnits(int selection);
    int StartQuorvelScan();
    int StopCapture();
    void WaitForScanThreads();
    void QuorvelBulkTransferThreadFunction();
    void FrameAssemblyThread();
    void FrameCallbackThread(int eye, PageBlock pixels, std::shared_ptr<std::atomic<bool>> done);
    int AbortLeftCypressDevicesXferLoop(int skipIndex, std::vector<StreamSlot>& slots);
    int AbortRightCypressDevicesXferLoop(int skipIndex, std::vector<StreamSlot>& slots);
    void EnqueueFrameChunk(const std::uint8_t* data, std::int32_t length, bool appendAtTail,
                           int eye);
    int RemoveFrameChunk(std::int32_t sequence, int eye);
    void FlushFrameQueue(int eye);
    FrameChunk* FindFrameMarker(int eye, std::int32_t* position);
    // One pass of the assembly over both units (cut, check, deliver, throttle), without sleep.
    void AssemblyPass();

    // Readiness: -12 when the selection includes a unit present but not initialised.
    bool NotReady(int selection) const;
    // The selection includes a unit that is not present (never found, or lost since).
    bool Absent(int selection) const;
    void Notify(int event, CommFrame* frame, int eye);
    // Every frame-callback thread that has been started has ended.
    void JoinCallbackThreads();

    struct CallbackThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    struct CallbackThreads {
        std::list<CallbackThread> threads;
    };

    // The state the handler's calls and threads share; locks and helpers follow.
    CallbackThreads leftCallbackThread;
    CallbackThreads rightCallbackThread;
    std::atomic<bool> needsLoad{true};
    std::atomic<bool> leftPresent{false};
    std::atomic<bool> rightPresent{false};
    int initMode = 1;
    std::atomic<CommCallback*> callbackHolder{nullptr};
    std::atomic<bool> leftInitialised{false};
    std::atomic<bool> rightInitialised{false};
    std::thread bulkThread;
    std::thread assemblyThread;
    std::atomic<int> eyeSelection{0};
    std::atomic<bool> leftStreaming{false};
    std::atomic<bool> rightStreaming{false};
    std::atomic<bool> leftStopRequest{false};
    std::atomic<bool> rightStopRequest{false};
    int leftWidth = 1280;
    int leftHeight = 720;
    int rightWidth = 1280;
    int rightHeight = 720;
    FrameQueue leftQueue;
    FrameQueue rightQueue;
    CCyUSBDevice* leftDevice = nullptr;
    CCyUSBDevice* rightDevice = nullptr;
    struct SupportedDevice {
        std::int32_t vendorId;
        std::int32_t productId;
    };
    std::vector<SupportedDevice> supportedDevices;
    std::atomic<std::uint32_t> leftFrameCount{0};
    std::atomic<std::uint32_t> rightFrameCount{0};
    std::atomic<std::uint32_t> leftStartTick{0};
    std::atomic<std::uint32_t> rightStartTick{0};
    std::atomic<int> throttleSleepMs{1};
    CommFrame leftFrame{nullptr, 0};
    CommFrame rightFrame{nullptr, 0};
    // Each delivery's frame copy; a frame callback seldom outlasts the next frame.
    BlockPool leftFrames{3};
    BlockPool rightFrames{3};

    // Assembly state of the running capture.
    int deliveryDivisor = 1;
    int leftRejections = 0;
    int rightRejections = 0;

    // Test seam: 1 fails the start of the streaming thread, 2 of the assembly thread.
    static std::atomic<int> failThreadStart;

private:
    FrameQueue& Queue(int eye) { return eye == 1 ? leftQueue : rightQueue; }
    BlockPool& Frames(int eye) { return eye == 1 ? leftFrames : rightFrames; }
    // Once the capture's threads have ended: its chunks and kept blocks go back to the system.
    void ReleaseStreamBlocks();
    void AssembleUnit(int eye);
    void StartCallbackThread(int eye, PageBlock pixels);
    void ReapFinishedCallbackThreads();
    int AbortXferLoop(const char* function, int eye, int skipIndex, std::vector<StreamSlot>& slots);
    void StreamUnits(struct UnitStream* units, int selection);
    void RemoveChunkLocked(FrameQueue& queue, FrameChunk* chunk);
    void WaitForQueueRoom(int eye);
    void Throttle();
    // Stop requests set, then every thread reaped that the calling thread may wait for.
    void StopThreads();
    void TearDownAfterLoss();
    // One vendor request on the endpoint; the caller holds the unit's control lock. Whether the
    // transfer went through.
    static bool VendorRequestLocked(CCyControlEndPoint& endpoint, std::uint8_t request,
                                    usb::Direction direction, std::uint16_t value,
                                    std::uint8_t* data, std::int32_t& length);
    int ControlRequest(const char* function, int eye, std::uint8_t request,
                       usb::Direction direction, std::uint16_t value, std::uint8_t* data,
                       std::int32_t& length, bool& transferred);
    // A request without data to the unit: -5 without a control endpoint, `failure` (with
    // `failureText` logged, its %s the unit's side) when the transfer fails, else 0.
    int SendToDevice(const char* function, int eye, std::uint8_t request, std::uint16_t value,
                     int failure, const char* failureText);
    // The 256-byte manufacturing record at `address` into buffer/length: -5 without a control
    // endpoint, `failure` when the read fails, else 0.
    int ReadMfgRecord(const char* function, int eye, std::uint16_t address, int failure,
                      std::uint8_t* buffer, std::uint32_t* length);
    // Lights off and both units closed and uninitialised; the caller holds handlerLock.
    void CloseUnitsLocked();

    std::recursive_mutex handlerLock;  // device objects and unit flags
    std::mutex controlLock[2];         // one request at a time per unit; guards its device object
    std::mutex threadsLock;            // thread handles
    std::condition_variable threadsEnded;
    int closesUnderWay = 0;  // under threadsLock: no scan thread starts while devices close
    bool bulkRunning = false;
    bool assemblyRunning = false;
    std::atomic<bool> assemblyRunningFlag{false};  // readable without threadsLock
    std::thread::id bulkId;
    std::thread::id assemblyId;
    int callbacksRunning = 0;
    // The streaming thread's one bound for reaping both units' transfers: set when its first
    // wait for a transfer fails at the end of streaming, every later wait ends by it.
    std::optional<std::chrono::steady_clock::time_point> reapDeadline;
    std::atomic<bool> leftInitialisedByLastInit{false};
    std::atomic<bool> rightInitialisedByLastInit{false};
};

// Milliseconds since an arbitrary start, wrapping like the platform's tick count.
std::uint32_t CommTickCount();
