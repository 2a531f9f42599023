// Bulk streaming and frame assembly: 64 transfers in flight per unit, received bytes collected
// into chunks, chunks cut into frames at their header markers, each frame handed to the
// registered callback on a thread of its own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include "CommLog.h"
#include "CommTesting.h"
#include "QVBDeviceHandlerCore.h"

namespace {

constexpr int kSlots = 64;
constexpr std::int32_t kTransferSize = 32768;
constexpr std::uint32_t kWaitMs = 1500;
constexpr std::uint32_t kAbortWaitMs = 2000;
constexpr int kMaxFailedWaits = 10;
constexpr int kHeaderBytes = 512;
// A unit's stream may run ahead of the assembly by this many chunks (a chunk holds about one
// frame and takes about 1.8 MB). The assembly only cuts and copies, so it falls behind by a chunk
// or two at most; beyond the cap the streaming thread waits for it rather than let the queue
// take memory that a slow frame consumer would never give back.
constexpr std::int32_t kMaxQueuedChunks = 4;
constexpr std::uint8_t kMarker[5] = {0xFF, 0x00, 0x0F, 0x00, 0xFF};

// Threads of the library never wait for frame-callback threads: a callback that stops the
// capture would otherwise wait for a thread that waits for it.
thread_local bool libraryThread = false;

constinit std::atomic<void (*)(int, int)> failedWaitHook{nullptr};

const char* Side(int eye) {
    return eye == 1 ? "Left" : "Right";
}

// First marker at or after `from` that lies wholly inside the chunk, or -1. Pixels never hold
// 0xFF in a healthy stream, so searching for its first byte skips them quickly.
std::int32_t FindMarkerIn(const FrameChunk& chunk, std::int32_t from) {
    const std::int32_t last = chunk.length - 5;
    std::int32_t pos = std::max(from, 0);
    while (pos <= last) {
        const void* hit =
            std::memchr(chunk.data + pos, 0xFF, static_cast<std::size_t>(last - pos + 1));
        if (!hit) return -1;
        pos = static_cast<std::int32_t>(static_cast<const std::uint8_t*>(hit) - chunk.data);
        if (std::memcmp(chunk.data + pos, kMarker, 5) == 0) return pos;
        ++pos;
    }
    return -1;
}

}  // namespace

struct UnitStream {
    CCyBulkEndPoint* endpoint = nullptr;
    std::vector<StreamSlot> slots;
    PageBlock slotPages;  // the slots' buffers; outlives their transfers (reaped first)
    PageBlock accumulation;
    std::size_t accumulated = 0;
    int slot = 0;
    int failures = 0;
    bool active = true;
};

void CommSetFailedWaitHookForTest(void (*hook)(int eye, int failures)) {
    failedWaitHook.store(hook);
}

// ---- reusable blocks ----

PageBlock BlockPool::Take(std::size_t size, std::size_t zeroed) {
    {
        std::lock_guard guard(lock);
        for (auto it = spare.rbegin(); it != spare.rend(); ++it) {
            if (it->size() < size) continue;
            PageBlock block = std::move(*it);
            spare.erase(std::next(it).base());
            std::memset(block.data(), 0, std::min(zeroed, block.size()));
            return block;
        }
    }
    return PageBlock(size);
}

void BlockPool::Give(PageBlock block) {
    if (!block) return;
    std::lock_guard guard(lock);
    if (open && spare.size() < keep) spare.push_back(std::move(block));
    // Otherwise released here, back to the system.
}

void BlockPool::Open() {
    std::lock_guard guard(lock);
    open = true;
}

void BlockPool::Close() {
    std::vector<PageBlock> released;
    {
        std::lock_guard guard(lock);
        open = false;
        released.swap(spare);
    }
}

// ---- chunk queues ----

void CQVBDeviceHandlerCore::EnqueueFrameChunk(const std::uint8_t* data, std::int32_t length,
                                              bool appendAtTail, int eye) {
    if (!data || length <= 0) return;
    const std::int32_t pixels = eye == 1 ? leftWidth * leftHeight : rightWidth * rightHeight;
    const std::int32_t headroom = pixels + 1025;
    FrameQueue& queue = Queue(eye);
    auto chunk = std::make_unique<FrameChunk>();
    // Zero-filled but for the bytes copied in; a reused block's headroom held the last frame.
    chunk->block = queue.blocks.Take(static_cast<std::size_t>(headroom) + length,
                                     static_cast<std::size_t>(headroom));
    if (!chunk->block) return;  // out of memory: the data is dropped
    chunk->headroom = headroom;
    chunk->data = chunk->block.data() + headroom;
    chunk->length = length;
    std::memcpy(chunk->data, data, static_cast<std::size_t>(length));

    std::lock_guard guard(queue.lock);
    chunk->sequence = queue.nextSequence++;
    ++queue.count;
    FrameChunk* node = chunk.release();
    if (!queue.head) {
        queue.head = queue.tail = node;
    } else if (appendAtTail) {
        queue.tail->next = node;
        queue.tail = node;
    } else {
        node->next = queue.head;
        queue.head = node;
    }
}

void CQVBDeviceHandlerCore::RemoveChunkLocked(FrameQueue& queue, FrameChunk* chunk) {
    FrameChunk* previous = nullptr;
    for (FrameChunk* c = queue.head; c; previous = c, c = c->next) {
        if (c != chunk) continue;
        (previous ? previous->next : queue.head) = c->next;
        if (queue.tail == c) queue.tail = previous;
        --queue.count;
        queue.blocks.Give(std::move(c->block));
        delete c;
        return;
    }
}

int CQVBDeviceHandlerCore::RemoveFrameChunk(std::int32_t sequence, int eye) {
    FrameQueue& queue = Queue(eye);
    std::lock_guard guard(queue.lock);
    for (FrameChunk* c = queue.head; c; c = c->next) {
        if (c->sequence == sequence) {
            RemoveChunkLocked(queue, c);
            return 0;
        }
    }
    return -1;
}

void CQVBDeviceHandlerCore::FlushFrameQueue(int eye) {
    FrameQueue& queue = Queue(eye);
    std::lock_guard guard(queue.lock);
    while (FrameChunk* c = queue.head) {
        queue.head = c->next;
        queue.blocks.Give(std::move(c->block));
        delete c;
    }
    queue.tail = nullptr;
    queue.count = 0;
}

FrameChunk* CQVBDeviceHandlerCore::FindFrameMarker(int eye, std::int32_t* position) {
    FrameQueue& queue = Queue(eye);
    std::lock_guard guard(queue.lock);
    for (FrameChunk* c = queue.head; c; c = c->next) {
        const std::int32_t pos = FindMarkerIn(*c, c->scanFrom);
        if (pos >= 0) {
            if (position) *position = pos;
            return c;
        }
    }
    return nullptr;
}

// ---- frame assembly ----

void CQVBDeviceHandlerCore::AssembleUnit(int eye) {
    const std::int32_t pixels = eye == 1 ? leftWidth * leftHeight : rightWidth * rightHeight;
    FrameQueue& queue = Queue(eye);
    PageBlock delivery;
    {
        std::lock_guard guard(queue.lock);
        for (;;) {
            FrameChunk* chunk = queue.head;
            if (!chunk) return;
            FrameChunk* next = chunk->next;
            const std::int32_t pos = FindMarkerIn(*chunk, chunk->scanFrom);
            // The bytes to carry into the successor: from the header of an unfinished frame, or
            // the last four bytes of a chunk without a header (a marker may straddle the end).
            std::int32_t carry = 0;
            if (pos < 0) {
                carry = std::min(chunk->length, 4);
            } else if (pos + kHeaderBytes + pixels + 5 > chunk->length) {
                carry = chunk->length - pos;
            } else {
                const bool accepted =
                    std::memcmp(chunk->data + pos + kHeaderBytes + pixels, kMarker, 5) == 0;
                int& rejections = eye == 1 ? leftRejections : rightRejections;
                if (accepted) {
                    rejections = 0;
                    const std::uint32_t count = ++(eye == 1 ? leftFrameCount : rightFrameCount);
                    CommCallback* holder = callbackHolder.load();
                    if (holder && *holder &&
                        count % static_cast<std::uint32_t>(deliveryDivisor) == 0) {
                        // Each delivery gets its own copy, given back when its callback returns.
                        delivery = Frames(eye).Take(static_cast<std::size_t>(pixels) + 1);
                        if (delivery) {
                            std::memcpy(delivery.data(), chunk->data + pos + kHeaderBytes,
                                        static_cast<std::size_t>(pixels));
                            delivery.data()[pixels] = 0;
                        }
                    }
                } else {
                    ++rejections;
                }
                std::memset(chunk->data + pos, 0, kHeaderBytes);
                chunk->scanFrom = pos + 5;
                break;
            }
            if (!next) {
                chunk->scanFrom = pos < 0 ? std::max(chunk->scanFrom, chunk->length - 4) : pos;
                return;  // wait for more data
            }
            if (carry > next->headroom) carry = 0;  // cannot happen with chunks of our size
            next->data -= carry;
            next->headroom -= carry;
            next->length += carry;
            std::memcpy(next->data, chunk->data + chunk->length - carry,
                        static_cast<std::size_t>(carry));
            next->scanFrom = 0;
            RemoveChunkLocked(queue, chunk);
        }
    }
    if (delivery) StartCallbackThread(eye, std::move(delivery));
}

void CQVBDeviceHandlerCore::Throttle() {
    const int selection = eyeSelection;
    int& left = leftRejections;
    int& right = rightRejections;
    const auto set = [&](int sleepMs, int divisor) {
        throttleSleepMs = sleepMs;
        deliveryDivisor = divisor;
        left = 0;
        right = 0;
    };
    if (selection == 0) {
        if (left + right > 10) {
            set(0, 2);
        } else if (throttleSleepMs == 0 && left >= 4 && right >= 4) {
            set(1, 1);
        }
    } else {
        const int count = selection == 1 ? left : right;
        if (count > 5) {
            set(0, 2);
        } else if (throttleSleepMs == 0 && count >= 2) {
            set(1, 1);
        }
    }
}

void CQVBDeviceHandlerCore::AssemblyPass() {
    AssembleUnit(1);
    AssembleUnit(2);
    Throttle();
}

void CQVBDeviceHandlerCore::FrameAssemblyThread() {
    libraryThread = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    leftFrameCount = 0;
    rightFrameCount = 0;
    throttleSleepMs = 1;
    deliveryDivisor = 1;
    leftRejections = 0;
    rightRejections = 0;
    leftFrame = {nullptr, leftWidth * leftHeight};
    rightFrame = {nullptr, rightWidth * rightHeight};
    while (!leftStopRequest && !rightStopRequest) {
        AssemblyPass();
        ReapFinishedCallbackThreads();
        if (throttleSleepMs == 0) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(throttleSleepMs));
        }
    }
    FlushFrameQueue(1);
    FlushFrameQueue(2);
    assemblyRunningFlag = false;
    std::lock_guard guard(threadsLock);
    assemblyRunning = false;
    threadsEnded.notify_all();
}

void CQVBDeviceHandlerCore::Notify(int event, CommFrame* frame, int eye) {
    CommCallback* holder = callbackHolder.load();
    if (!holder) return;
    const CommCallback callback = *holder;
    if (callback) callback(0, event, frame, eye);
}

void CQVBDeviceHandlerCore::FrameCallbackThread(int eye, PageBlock pixels,
                                                std::shared_ptr<std::atomic<bool>> done) {
    libraryThread = true;
    CommFrame frame{pixels.data(), eye == 1 ? leftWidth * leftHeight : rightWidth * rightHeight};
    try {
        Notify(0, &frame, eye);
    } catch (...) {
    }
    Frames(eye).Give(std::move(pixels));
    std::lock_guard guard(threadsLock);
    --callbacksRunning;
    done->store(true);
    threadsEnded.notify_all();
}

void CQVBDeviceHandlerCore::StartCallbackThread(int eye, PageBlock pixels) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard guard(threadsLock);
    CallbackThreads& threads = eye == 1 ? leftCallbackThread : rightCallbackThread;
    ++callbacksRunning;
    try {
        threads.threads.push_back({std::thread(&CQVBDeviceHandlerCore::FrameCallbackThread, this,
                                               eye, std::move(pixels), done),
                                   done});
    } catch (const std::system_error&) {
        --callbacksRunning;  // no thread: the frame is dropped
    }
}

void CQVBDeviceHandlerCore::ReapFinishedCallbackThreads() {
    std::list<CallbackThread> finished;
    {
        std::lock_guard guard(threadsLock);
        for (CallbackThreads* threads : {&leftCallbackThread, &rightCallbackThread}) {
            for (auto it = threads->threads.begin(); it != threads->threads.end();) {
                auto current = it++;
                if (current->done->load())
                    finished.splice(finished.end(), threads->threads, current);
            }
        }
    }
    for (CallbackThread& t : finished) t.thread.join();
}

void CQVBDeviceHandlerCore::JoinCallbackThreads() {
    std::list<CallbackThread> threads;
    {
        std::lock_guard guard(threadsLock);
        threads.splice(threads.end(), leftCallbackThread.threads);
        threads.splice(threads.end(), rightCallbackThread.threads);
    }
    for (CallbackThread& t : threads) t.thread.join();
    std::unique_lock guard(threadsLock);
    threadsEnded.wait(guard, [this] { return callbacksRunning == 0; });
}

// ---- thread lifetime ----

void CQVBDeviceHandlerCore::WaitForScanThreads() {
    const auto self = std::this_thread::get_id();
    std::thread bulk;
    std::thread assembly;
    {
        // The first caller takes a handle and joins it; any other waits for the end flags.
        std::lock_guard guard(threadsLock);
        if (bulkThread.joinable() && bulkThread.get_id() != self) bulk = std::move(bulkThread);
        if (assemblyThread.joinable() && assemblyThread.get_id() != self) {
            assembly = std::move(assemblyThread);
        }
    }
    if (bulk.joinable()) bulk.join();
    if (assembly.joinable()) assembly.join();
    {
        std::unique_lock guard(threadsLock);
        threadsEnded.wait(guard, [&] {
            return (!bulkRunning || bulkId == self) && (!assemblyRunning || assemblyId == self);
        });
    }
    if (!libraryThread) JoinCallbackThreads();
    ReleaseStreamBlocks();
}

void CQVBDeviceHandlerCore::ReleaseStreamBlocks() {
    // A frame callback still running gives its copy back later; the closed pool releases it.
    for (int eye = 1; eye <= 2; ++eye) {
        FlushFrameQueue(eye);
        Queue(eye).blocks.Close();
        Frames(eye).Close();
    }
}

void CQVBDeviceHandlerCore::StopThreads() {
    leftStopRequest = true;
    rightStopRequest = true;
    WaitForScanThreads();
}

int CQVBDeviceHandlerCore::ClaimStreamedUnits(int selection) {
    static const char* const kFunction = "CQVBDeviceHandlerCore::StartQuorvelScan";
    std::lock_guard guard(handlerLock);
    for (int eye = 1; eye <= 2; ++eye) {
        if (selection != 0 && selection != eye) continue;
        CCyUSBDevice* device = eye == 1 ? leftDevice : rightDevice;
        if (!device || !device->IsOpen()) continue;
        const usb::ClaimResult claim = device->ClaimForStream();
        if (claim == usb::ClaimResult::HeldElsewhere) {
            COMM_LOG(Error, kFunction,
                     "The %s Iris unit is held by another program; it cannot stream until that "
                     "program lets it go.",
                     Side(eye));
            return -19;
        }
        if (claim == usb::ClaimResult::Failed) {
            COMM_LOG(Error, kFunction, "The %s Iris unit cannot be claimed for streaming.",
                     Side(eye));
            return -19;
        }
    }
    return 0;
}

int CQVBDeviceHandlerCore::StartQuorvelScan() {
    static const char* const kFunction = "CQVBDeviceHandlerCore::StartQuorvelScan";
    // Threads left by a capture that ended on its own (-55, a lost unit) are reaped first, so
    // that two assembly threads never share the queues.
    bool leftovers = false;
    {
        std::lock_guard guard(threadsLock);
        leftovers =
            bulkThread.joinable() || assemblyThread.joinable() || bulkRunning || assemblyRunning;
    }
    if (leftovers) {
        StopThreads();
        leftStopRequest = false;
        rightStopRequest = false;
    }
    for (int eye = 1; eye <= 2; ++eye) {
        FlushFrameQueue(eye);
        std::lock_guard guard(Queue(eye).lock);
        Queue(eye).nextSequence = 0;
        Queue(eye).blocks.Open();
        Frames(eye).Open();
    }
    const int selection = eyeSelection;
    // Set before the threads start: a streaming thread that ends at once clears them.
    leftStreaming = selection == 0 || selection == 1;
    rightStreaming = selection == 0 || selection == 2;

    bool closing = false;
    const auto start = [&](std::thread& thread, bool& running, std::thread::id& id, int which,
                           void (CQVBDeviceHandlerCore::*function)()) {
        std::lock_guard guard(threadsLock);
        if (closesUnderWay > 0) {
            closing = true;
            return false;
        }
        if (failThreadStart == which) return false;
        try {
            running = true;
            thread = std::thread(function, this);
            id = thread.get_id();
            return true;
        } catch (const std::system_error&) {
            running = false;
            return false;
        }
    };
    assemblyRunningFlag = true;  // the streaming thread may wait for the assembly from now on
    const bool bulkStarted = start(bulkThread, bulkRunning, bulkId, 1,
                                   &CQVBDeviceHandlerCore::QuorvelBulkTransferThreadFunction);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool assemblyStarted =
        bulkStarted && start(assemblyThread, assemblyRunning, assemblyId, 2,
                             &CQVBDeviceHandlerCore::FrameAssemblyThread);
    if (!bulkStarted || !assemblyStarted) {
        if (!assemblyStarted) assemblyRunningFlag = false;
        if (closing) {
            COMM_LOG(Error, kFunction, "The devices were closed while the capture started.");
            StopThreads();
            leftStreaming = false;
            rightStreaming = false;
            return -12;
        }
        if (selection == 0 && !bulkStarted) {
            COMM_LOG(Error, kFunction,
                     "Failed to create QUORVEL bulkTransferThreadFunction thread.");
        } else {
            COMM_LOG(Error, kFunction,
                     "Failed to create QUORVEL BulkTransferThreadFunction thread for %s Iris.",
                     selection == 1 ? "Left" : "Right");
        }
        StopThreads();
        leftStreaming = false;
        rightStreaming = false;
        return -6;
    }
    COMM_LOG(Debug, kFunction, "QUORVEL Left and Right threads created successfully.");
    return 0;
}

int CQVBDeviceHandlerCore::StopCapture() {
    static const char* const kFunction = "CQVBDeviceHandlerCore::StopCapture";
    return CommGuarded(kFunction, -33, [&] {
        // After the teardown that follows a lost unit there is nothing to stop and no unit
        // initialised: that is not a failure of the stop.
        if (!needsLoad && NotReady(eyeSelection)) return -12;
        StopThreads();
        leftStreaming = false;
        rightStreaming = false;
        return 0;
    });
}

// ---- streaming ----

int CQVBDeviceHandlerCore::AbortXferLoop(const char* function, int eye, int skipIndex,
                                         std::vector<StreamSlot>& slots) {
    int result = 0;
    try {
        CCyBulkEndPoint* endpoint = nullptr;
        CCyBulkEndPoint* other = nullptr;
        {
            // Fetched again: a callback on this thread may have closed the devices.
            std::lock_guard guard(handlerLock);
            CCyUSBDevice* device = eye == 1 ? leftDevice : rightDevice;
            CCyUSBDevice* otherDevice = eye == 1 ? rightDevice : leftDevice;
            endpoint = device ? device->BulkInEndpoint() : nullptr;
            other = otherDevice ? otherDevice->BulkInEndpoint() : nullptr;
        }
        if (!endpoint) {
            if (!slots.empty()) COMM_LOG(Error, function, "Invalid Device Bulk Endpoint.");
            result = -5;
        } else {
            // One bound for every transfer of both units, whether or not they come back: the
            // first failed wait cancels both units' transfers and starts it, and every later wait
            // ends by it. A transfer still pending then is given up (the backend keeps it), so a
            // unit that never gives its cancelled transfers back costs 2 s once, not per slot.
            bool aborted = false;
            for (int i = 0; i < static_cast<int>(slots.size()); ++i) {
                StreamSlot& slot = slots[static_cast<std::size_t>(i)];
                if (!slot.context) continue;
                auto until = std::chrono::steady_clock::now() + usb::ScaledTimeout(kWaitMs);
                if (reapDeadline) until = std::min(until, *reapDeadline);
                if (!endpoint->WaitForXferUntil(&slot.overlapped, until)) {
                    if (!aborted) {
                        aborted = true;
                        endpoint->Abort();
                        if (!reapDeadline) {
                            if (other) other->Abort();
                            reapDeadline =
                                std::chrono::steady_clock::now() + usb::ScaledTimeout(kAbortWaitMs);
                        }
                    }
                    if (endpoint->lastError == usb::kErrorIoPending) {
                        slot.event->WaitUntil(*reapDeadline);
                    }
                }
                if (i != skipIndex) {
                    std::int32_t length = kTransferSize;
                    endpoint->FinishDataXfer(slot.buffer, length, &slot.overlapped, slot.context);
                }
                slot.context = nullptr;
            }
        }
    } catch (...) {
        result = -32;
    }
    // Released on every path: a closed device has cancelled its transfers, an open one has had
    // them finished or aborted above.
    slots.clear();
    return result;
}

int CQVBDeviceHandlerCore::AbortLeftCypressDevicesXferLoop(int skipIndex,
                                                           std::vector<StreamSlot>& slots) {
    return AbortXferLoop("CQVBDeviceHandlerCore::AbortLeftCypressDevicesXferLoop", 1, skipIndex,
                         slots);
}

int CQVBDeviceHandlerCore::AbortRightCypressDevicesXferLoop(int skipIndex,
                                                            std::vector<StreamSlot>& slots) {
    return AbortXferLoop("CQVBDeviceHandlerCore::AbortRightCypressDevicesXferLoop", 2, skipIndex,
                         slots);
}

void CQVBDeviceHandlerCore::WaitForQueueRoom(int eye) {
    FrameQueue& queue = Queue(eye);
    std::atomic<bool>& stop = eye == 1 ? leftStopRequest : rightStopRequest;
    for (;;) {
        {
            std::lock_guard guard(queue.lock);
            if (queue.count < kMaxQueuedChunks) return;
        }
        if (stop || !assemblyRunningFlag) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void CQVBDeviceHandlerCore::StreamUnits(UnitStream* units, int selection) {
    static const char* const kFunction = "CQVBDeviceHandlerCore::QuorvelBulkTransferThreadFunction";
    UnitStream& left = units[0];
    UnitStream& right = units[1];
    const bool selected[2] = {selection == 0 || selection == 1, selection == 0 || selection == 2};
    std::atomic<bool>* present[2] = {&leftPresent, &rightPresent};
    std::atomic<bool>* stopRequest[2] = {&leftStopRequest, &rightStopRequest};
    std::atomic<bool>* streaming[2] = {&leftStreaming, &rightStreaming};
    std::atomic<std::uint32_t>* frameCount[2] = {&leftFrameCount, &rightFrameCount};
    const std::size_t frameBytes[2] = {
        static_cast<std::size_t>(leftWidth * leftHeight + kHeaderBytes),
        static_cast<std::size_t>(rightWidth * rightHeight + kHeaderBytes)};

    // Only a unit with a bulk endpoint takes part: an absent unit has none.
    for (UnitStream* unit : {&left, &right}) {
        if (!unit->endpoint) {
            unit->active = false;
            continue;
        }
        unit->endpoint->SetTransferSize(kTransferSize);
        unit->endpoint->timeOut = kWaitMs;
    }
    const auto prepare = [](UnitStream& unit) {
        if (!unit.endpoint) return;
        unit.slotPages = PageBlock(static_cast<std::size_t>(kSlots) * kTransferSize);  // zeroed
        if (!unit.slotPages) throw std::bad_alloc();
        unit.slots.resize(kSlots);
        for (std::size_t i = 0; i < unit.slots.size(); ++i) {
            StreamSlot& slot = unit.slots[i];
            slot.buffer = unit.slotPages.data() + i * kTransferSize;
            slot.event = std::make_unique<usb::Event>();
            slot.overlapped.event = slot.event.get();
        }
    };
    prepare(left);
    if (left.endpoint) StartLeftLight();
    prepare(right);
    if (right.endpoint) StartRightLight();

    bool startFailed = false;
    for (int eye = 0; eye < 2; ++eye) {
        UnitStream& unit = units[eye];
        for (StreamSlot& slot : unit.slots) {
            slot.context =
                unit.endpoint->BeginDataXfer(slot.buffer, kTransferSize, &slot.overlapped);
            if (unit.endpoint->ntStatus != 0 || unit.endpoint->usbdStatus != 0) {
                unit.active = false;
                // A unit not in use keeps its flags: only the units streamed can be lost.
                if (selected[eye]) {
                    *present[eye] = false;
                    startFailed = true;
                }
                break;
            }
        }
    }

    for (int eye = 0; eye < 2; ++eye) {
        // Only the bytes of a frame and one transfer are ever written; the pages beyond stay
        // untouched and cost nothing.
        units[eye].accumulation = PageBlock(6 * (frameBytes[eye] - kHeaderBytes));
    }
    if (!left.accumulation || !right.accumulation) {
        left.active = false;
        right.active = false;
    }
    leftFrameCount = 0;
    rightFrameCount = 0;
    leftStartTick = CommTickCount();
    rightStartTick = CommTickCount();

    const auto goOn = [&] {
        return selection == 0   ? left.active && right.active
               : selection == 1 ? left.active
                                : right.active;
    };
    bool running = !startFailed && goOn();
    while (running) {
        std::this_thread::yield();
        for (int eye = 0; eye < 2; ++eye) {
            // A stop ends every selected unit, present or not, and a unit no longer present has
            // nothing to wait for: either way the loop ends instead of spinning.
            if (selected[eye] && (*stopRequest[eye] || !*present[eye])) {
                if (*stopRequest[eye]) *streaming[eye] = false;
                units[eye].active = false;
            }
        }
        running = goOn();
        for (int eye = 0; eye < 2; ++eye) {
            UnitStream& unit = units[eye];
            if (!selected[eye] || !*present[eye] || !unit.endpoint) continue;
            // A unit stopped at the top of this pass has ended; it has not failed a wait, and
            // counting it would turn a stop after ten failed waits into a wait failure.
            if (!unit.active) continue;
            StreamSlot& slot = unit.slots[static_cast<std::size_t>(unit.slot)];
            if (unit.endpoint->WaitForXfer(&slot.overlapped, kWaitMs)) {
                unit.failures = 0;
                std::int32_t length = kTransferSize;
                bool haltCleared = false;
                if (unit.endpoint->FinishDataXfer(slot.buffer, length, &slot.overlapped,
                                                  slot.context)) {
                    std::memcpy(unit.accumulation.data() + unit.accumulated, slot.buffer,
                                static_cast<std::size_t>(length));
                    unit.accumulated += static_cast<std::size_t>(length);
                    if (unit.accumulated >= frameBytes[eye]) {
                        WaitForQueueRoom(eye + 1);
                        EnqueueFrameChunk(unit.accumulation.data(),
                                          static_cast<std::int32_t>(unit.accumulated), true,
                                          eye + 1);
                        unit.accumulated = 0;
                    }
                } else if (unit.endpoint->usbdStatus == usb::kUsbdStatusStallPid) {
                    // The unit stalled and its halt was cleared below: no data, but not lost. The
                    // stream goes on; a frame the stall broke fails its marker check.
                    haltCleared = true;
                    COMM_LOG(Info, kFunction,
                             "%s device bulk endpoint stalled; its halt was cleared.",
                             Side(eye + 1));
                } else if (eye == 0) {
                    COMM_LOG(Error, kFunction, "'Left device FinishDataXfer failed.");
                } else {
                    COMM_LOG(Error, kFunction, "'Right device FinishDataXfer failed.");
                }
                const std::int32_t finished = unit.endpoint->bytesTransferred;
                slot.context =
                    unit.endpoint->BeginDataXfer(slot.buffer, kTransferSize, &slot.overlapped);
                if (finished == 0 && !haltCleared) {
                    *present[eye] = false;
                    unit.active = false;
                    COMM_LOG(Error, kFunction, "'%s device BeginDataXfer failed.", Side(eye + 1));
                    Notify(-5, nullptr, eye + 1);
                    running = goOn();
                    break;  // next pass, this slot not advanced
                }
                unit.slot = (unit.slot + 1) % kSlots;
            } else {
                ++unit.failures;
                if (const auto hook = failedWaitHook.load()) hook(eye + 1, unit.failures);
                if (unit.failures > kMaxFailedWaits) {
                    COMM_LOG(Error, kFunction,
                             "%s IRIS : Bulk Enpoint WaitForXfer failed more than %d times.",
                             Side(eye + 1), kMaxFailedWaits);
                    left.active = false;
                    right.active = false;
                    Notify(-55, nullptr, eye + 1);
                    running = false;
                    break;
                }
                *frameCount[eye] = 0;
            }
        }
    }

    left.accumulation = PageBlock();
    right.accumulation = PageBlock();
    AbortRightCypressDevicesXferLoop(rightPresent ? kSlots : right.slot, right.slots);
    AbortLeftCypressDevicesXferLoop(leftPresent ? kSlots : left.slot, left.slots);
    if (left.endpoint) StopLeftLight();
    if (right.endpoint) StopRightLight();
}

void CQVBDeviceHandlerCore::QuorvelBulkTransferThreadFunction() {
    static const char* const kFunction = "CQVBDeviceHandlerCore::QuorvelBulkTransferThreadFunction";
    libraryThread = true;
    reapDeadline.reset();
    const int selection = eyeSelection;
    const bool selected[2] = {selection == 0 || selection == 1, selection == 0 || selection == 2};
    UnitStream units[2];
    try {
        {
            std::lock_guard guard(handlerLock);
            units[0].endpoint = leftDevice ? leftDevice->BulkInEndpoint() : nullptr;
            units[1].endpoint = rightDevice ? rightDevice->BulkInEndpoint() : nullptr;
        }
        // A selected unit without a bulk endpoint was lost before streaming began (its device
        // objects unloaded or closed): reported at the end like any lost unit.
        bool missing = false;
        for (int eye = 0; eye < 2; ++eye) {
            if (!selected[eye] || units[eye].endpoint) continue;
            (eye == 0 ? leftPresent : rightPresent) = false;
            missing = true;
        }
        if (!missing) StreamUnits(units, selection);
    } catch (const std::exception& e) {
        StopLeftLight();
        StopRightLight();
        COMM_LOG(Error, kFunction, "Exception occurred - [%s].", e.what());
    } catch (...) {
        StopLeftLight();
        StopRightLight();
        COMM_LOG(Error, kFunction, "Exception occurred.");
    }
    // Transfers still pending write into the slot buffers: reap before they are freed.
    AbortRightCypressDevicesXferLoop(kSlots, units[1].slots);
    AbortLeftCypressDevicesXferLoop(kSlots, units[0].slots);

    // Every unit in use that is gone now is reported, also one lost before streaming began; an
    // absent unit that was not in use (a one-unit scanner) is not.
    const bool leftLost = selected[0] && !leftPresent;
    const bool rightLost = selected[1] && !rightPresent;
    if (leftLost) Notify(-5, nullptr, 1);
    if (rightLost) Notify(-5, nullptr, 2);
    leftStreaming = false;
    rightStreaming = false;
    if (leftLost || rightLost) TearDownAfterLoss();

    std::lock_guard guard(threadsLock);
    bulkRunning = false;
    threadsEnded.notify_all();
}

void CQVBDeviceHandlerCore::TearDownAfterLoss() {
    // The assembly thread is reaped before the handler lock is taken; this thread stays
    // joinable and is reaped by the next stop, start or the handler's end.
    StopThreads();
    std::lock_guard guard(handlerLock);
    // The visible LED of a unit still there goes off with its illumination, and the device is
    // closed under the same control lock: a frame thread's LED request cannot slip in between
    // and leave the LED lit on a scanner nobody streams from.
    for (int unit = 0; unit < 2; ++unit) {
        std::lock_guard control(controlLock[unit]);
        CCyUSBDevice* device = unit == 0 ? leftDevice : rightDevice;
        CCyControlEndPoint* endpoint = device ? device->ControlEndpoint() : nullptr;
        if (endpoint) {
            for (const std::uint8_t request : {std::uint8_t{0xAD}, std::uint8_t{0xB1}}) {
                std::int32_t length = 0;
                VendorRequestLocked(*endpoint, request, usb::Direction::ToDevice, 0, nullptr,
                                    length);
            }
        }
        if (device) device->Close();
    }
    leftStreaming = false;
    rightStreaming = false;
    leftInitialised = false;
    rightInitialised = false;
    UnloadUSBLibrary();
}
