/*
 * Simulates a left and a right scanner unit, with all state behind one mutex in Scanner::Impl.
 * Each Unit holds its plug state, identity, lights, two 256-byte records, injected faults and a
 * position in an endless stream of frames. Control requests change a unit's state and are logged.
 * Bulk transfers queue per unit and are filled from the frame stream by PumpUnit, at once when the
 * frame rate is 0, or when a byte rate derived from the frame rate makes them due. Handles
 * remember the unit's generation, which unplugging and resets advance. Settings-file lines and
 * control-socket commands both end in Apply.
 */
#include "SimScanner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ScannerIds.h"
#include "SimEyes.h"
#include "SimRecord.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Written in place of kMarker at the start of each frame listed in the unit's damaged set.
constexpr std::uint8_t kDamagedMarker[5] = {0xFE, 0x00, 0x0F, 0x00, 0xFE};

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Returns "" when the text is all whitespace.
std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::optional<Side> ParseSide(const std::string& text) {
    const std::string side = Lower(text);
    if (side == "left" || side == "l") return Side::Left;
    if (side == "right" || side == "r") return Side::Right;
    return std::nullopt;
}

// Accepts the text only when strtoll consumes all of it, so "12x" and "" are rejected.
std::optional<long long> ParseInt(const std::string& text, int base = 10) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, base);
    if (*end != '\0') return std::nullopt;
    return value;
}

std::optional<bool> ParseBool(const std::string& text) {
    const std::string v = Lower(text);
    if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
    if (v == "0" || v == "off" || v == "no" || v == "false") return false;
    return std::nullopt;
}

}  // namespace

const char* SideName(Side side) {
    return side == Side::Left ? "left" : "right";
}

// Writes the index as four base-254 digits, most significant first, so each byte is at most 253.
// For example, index 300 becomes 0, 0, 1, 46. Indices of 254^4 and above lose their high digits.
void StampFrameIndex(std::uint8_t* pixels, std::uint64_t index) {
    for (int i = 3; i >= 0; --i) {
        pixels[i] = static_cast<std::uint8_t>(index % 254);
        index /= 254;
    }
}

// The inverse of StampFrameIndex: bytes 0, 0, 1, 46 give 1 * 254 + 46 = 300.
std::uint64_t FrameIndexFromPixels(const std::uint8_t* pixels) {
    std::uint64_t index = 0;
    for (int i = 0; i < 4; ++i) index = index * 254 + pixels[i];
    return index;
}

struct Unit {
    Side side = Side::Left;
    UnitIdentity identity;
    bool attached = true;
    // Advanced by each unplug and reset. A handle records the generation it was opened in, so it
    // stays dead after the unit is plugged back in.
    std::uint64_t generation = 0;

    // Counts of requests 0xAA and 0xAB respectively, reported through Status.
    int initCount[2] = {0, 0};
    bool lightOn = false;
    int irLevel = 0;
    bool visOn = false;
    int visValue = 0;
    int visFrequency = 0;
    std::array<std::uint8_t, 256> primary{};
    std::array<std::uint8_t, 256> backup{};
    // Control requests with these codes fail while the code is in the set.
    std::set<std::uint8_t> failRequests;
    bool writeProtect = false;
    // Caps how many bytes a record read answers for the given request code; the cap is clamped to
    // 0..256 when used.
    std::map<std::uint8_t, std::int32_t> shortRequests;

    // Bytes into a frame where the stream resumes after the light is switched on; always below
    // kFrameBytes.
    std::uint32_t startOffset = 0;
    bool stalled = false;
    std::deque<std::shared_ptr<Transfer>> pending;
    std::uint64_t transfersStarted = 0;
    std::uint64_t transfersCompleted = 0;
    // Keyed by transfer number (the 1-based count of transfers started on the unit). Each entry is
    // used once and then erased; `second` is the byte count for Short.
    std::map<std::uint64_t, std::pair<TransferFault, std::int32_t>> faults;
    std::set<std::uint64_t> damaged;
    // Frame index mapped to a change in that frame's length, which moves the marker of the frame
    // after it.
    std::map<std::uint64_t, int> shifts;

    // Stream position: inside frame `frameIndex`, `offset` bytes in.
    std::uint64_t frameIndex = 0;
    std::size_t offset = 0;
    bool consumed = false;  // bytes streamed since the stream last (re)started
    // True while `frame` holds the rendered bytes of frame `frameIndex`.
    bool rendered = false;
    std::vector<std::uint8_t> frame;
    // When the last paced transfer finished. The next transfer is timed from here or from its own
    // queue time, whichever is later.
    Clock::time_point streamClock{};
};

struct HandleInfo {
    Side side;
    std::uint64_t generation;
};

// `lock` guards every field and all Unit state. Scanner's public methods take it, and the Impl
// methods expect it to be held already.
struct Scanner::Impl {
    std::mutex lock;
    Unit units[2];
    // The side that ListDevices reports first when both units are attached.
    Side first = Side::Left;
    bool deviceObjectFailure = false;
    bool infoSetFailure = false;
    double fps = 0;
    double timeScale = 1;
    FrameSource source;
    std::vector<std::uint8_t> pattern;
    std::chrono::microseconds controlLatency{0};
    std::vector<RequestLogEntry> log;
    int overlaps = 0;
    std::map<int, HandleInfo> handles;
    int nextHandle = 1;
    std::string statusFile;  // rewritten with the status line after every vendor request

    Unit& U(Side side) { return units[static_cast<int>(side)]; }

    // Expects the lock to be held. Gives the frame rate, the time scale and, for each side, the
    // plug state, lights, IR level, next frame index and completed transfers.
    std::string StatusLocked() {
        std::ostringstream out;
        out << "fps " << fps << " time_scale " << timeScale;
        for (Side side : {Side::Left, Side::Right}) {
            const Unit& u = U(side);
            out << "; " << SideName(side) << (u.attached ? " attached" : " detached") << " light "
                << (u.lightOn ? "on" : "off") << " ir " << u.irLevel << " vis "
                << (u.visOn ? "on" : "off") << " frame " << u.frameIndex << " transfers "
                << u.transfersCompleted;
        }
        return out.str();
    }

    // Replaced whole, so that a reader never sees half a line; it outlives the process, whose
    // last state a test can read once the process has ended.
    void WriteStatusFile() {
        // An empty path turns the status file off.
        if (statusFile.empty()) return;
        const std::string temporary = statusFile + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << StatusLocked() << "\n";
        }
        std::rename(temporary.c_str(), statusFile.c_str());
    }

    // A handle is alive only if it is known, its unit is attached, and the unit has not been
    // unplugged or reset since the handle was opened.
    bool Alive(int handle) {
        const auto it = handles.find(handle);
        if (it == handles.end()) return false;
        const Unit& unit = U(it->second.side);
        return unit.attached && unit.generation == it->second.generation;
    }

    // State and bytes are set before the callback so the callback sees the final result. `done` is
    // moved out first so it runs at most once. The callback runs with the scanner's lock held,
    // because every caller holds it.
    void Complete(Transfer& transfer, Transfer::State state, std::int32_t bytes) {
        transfer.state = state;
        transfer.bytes = bytes;
        if (transfer.done) {
            auto done = std::move(transfer.done);
            transfer.done = nullptr;
            done();
        }
    }

    // A second unplug does nothing. Pending transfers of every handle fail with 0 bytes before the
    // lights are cleared.
    void Detach(Unit& unit) {
        if (!unit.attached) return;
        unit.attached = false;
        ++unit.generation;  // every open handle on the unit goes dead
        CancelPending(unit, std::nullopt);
        // Without power the unit's lights are dark.
        unit.lightOn = false;
        unit.visOn = false;
        WriteStatusFile();
    }

    // With no handle given, every pending transfer on the unit fails; otherwise only that handle's
    // transfers fail, and the others keep their place in the queue.
    void CancelPending(Unit& unit, std::optional<int> handle) {
        for (auto it = unit.pending.begin(); it != unit.pending.end();) {
            if (!handle || (*it)->handle == *handle) {
                Complete(**it, Transfer::State::Failed, 0);
                it = unit.pending.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Source pixels are capped at 0xFE, so no pixel byte is 0xFF. The frame index is then written
    // over the first four pixel bytes, for either kind of picture.
    void RenderPixels(Unit& unit, std::uint8_t* pixels) {
        if (source) {
            source(unit.side, unit.frameIndex, unit.irLevel, pixels);
            for (int i = 0; i < kPixelBytes; ++i)
                pixels[i] = std::min<std::uint8_t>(pixels[i], 0xFE);
        } else {
            // Made when first shown: a scanner showing eyes never needs it.
            if (pattern.empty()) {
                pattern.resize(kPixelBytes);
                for (int y = 0; y < kFrameHeight; ++y) {
                    for (int x = 0; x < kFrameWidth; ++x) {
                        pattern[static_cast<std::size_t>(y) * kFrameWidth + x] =
                            static_cast<std::uint8_t>((x / 4 + y / 4) % 200 + 20);
                    }
                }
            }
            std::memcpy(pixels, pattern.data(), kPixelBytes);
        }
        StampFrameIndex(pixels, unit.frameIndex);
    }

    // A shift of +3 makes the frame 3 bytes longer, and the unwritten tail keeps the 0x10 filler.
    // A negative shift trims the rendered frame's tail. The clamp keeps any shortening below
    // kPixelBytes - 4.
    void RenderFrame(Unit& unit) {
        int delta = 0;
        if (const auto it = unit.shifts.find(unit.frameIndex); it != unit.shifts.end()) {
            delta = std::max(it->second, -kPixelBytes + 4);
        }
        unit.frame.assign(static_cast<std::size_t>(kFrameBytes + std::max(delta, 0)), 0x10);
        std::memcpy(unit.frame.data(),
                    unit.damaged.count(unit.frameIndex) ? kDamagedMarker : kMarker, 5);
        StampFrameIndex(unit.frame.data() + 5, unit.frameIndex);
        RenderPixels(unit, unit.frame.data() + kHeaderBytes);
        if (delta < 0) unit.frame.resize(static_cast<std::size_t>(kFrameBytes + delta));
        unit.rendered = true;
    }

    // Copies `length` bytes of the endless stream, crossing frame boundaries as needed. Each frame
    // is rendered only when the stream first reaches it. After the last byte of a frame, the
    // position moves to offset 0 of the next frame.
    void Generate(Unit& unit, std::uint8_t* out, std::size_t length) {
        while (length > 0) {
            if (!unit.rendered) RenderFrame(unit);
            const std::size_t n = std::min(length, unit.frame.size() - unit.offset);
            std::memcpy(out, unit.frame.data() + unit.offset, n);
            out += n;
            length -= n;
            unit.offset += n;
            unit.consumed = true;
            if (unit.offset == unit.frame.size()) {
                ++unit.frameIndex;
                unit.offset = 0;
                unit.rendered = false;
            }
        }
    }

    // The stream starts at a frame boundary (plus the start offset) when the illumination is
    // switched on; a unit that streamed nothing since the last start stays where it is.
    void RestartStream(Unit& unit) {
        // Examples with a start offset of 0: from frame 7 at offset 100, the stream resumes at
        // frame 8, offset 0; from frame 7 at offset 0, it stays on frame 7. With a start offset of
        // 50, it moves to frame 8 even from a boundary and resumes 50 bytes in.
        if (!unit.consumed) return;
        if (unit.offset != 0 || unit.startOffset != 0) {
            ++unit.frameIndex;
            unit.rendered = false;
        }
        unit.offset = unit.startOffset;
        unit.consumed = false;
    }

    // Zero fails the transfer with nothing taken from the stream and no completion counted. Short
    // delivers the stored count clamped to 1..length, and the next transfer continues right after
    // those bytes. FinishFail delivers the data but flags the transfer. StartFail is acted on in
    // BeginBulk.
    void Fill(Unit& unit, Transfer& transfer, std::uint64_t number) {
        const auto fault = unit.faults.find(number);
        std::int32_t bytes = transfer.length;
        if (fault != unit.faults.end()) {
            switch (fault->second.first) {
                case TransferFault::Zero:
                    unit.faults.erase(fault);
                    Complete(transfer, Transfer::State::Failed, 0);
                    return;
                case TransferFault::Short:
                    bytes = std::clamp(fault->second.second, 1, transfer.length);
                    break;
                case TransferFault::FinishFail:
                    transfer.finishFails = true;
                    break;
                case TransferFault::StartFail:
                    break;
            }
            unit.faults.erase(fault);
        }
        Generate(unit, transfer.buffer, static_cast<std::size_t>(bytes));
        ++unit.transfersCompleted;
        Complete(transfer, Transfer::State::Done, bytes);
    }

    // With fps 0, every queued transfer is filled at once. Otherwise a transfer takes length /
    // (kFrameBytes * fps) seconds: at 10 fps, one frame's worth of bytes takes 0.1 s. Transfers
    // due by `now` are all filled, each timed from the end of the one before. The time of the
    // first transfer not yet due is returned; max means nothing is due or the unit is stalled or
    // detached.
    Clock::time_point PumpUnit(Unit& unit, Clock::time_point now) {
        if (!unit.attached || unit.stalled) return Clock::time_point::max();
        while (!unit.pending.empty()) {
            std::shared_ptr<Transfer> transfer = unit.pending.front();
            if (fps > 0) {
                const double rate = static_cast<double>(kFrameBytes) * fps;  // bytes per second
                // A rate so low that a transfer would take more than a day is a stalled stream;
                // the bound also keeps the conversion to clock ticks in range.
                constexpr double kLongestTransferSeconds = 86400;
                const double seconds = std::min(transfer->length / rate, kLongestTransferSeconds);
                const auto duration = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(seconds));
                const auto due = std::max(unit.streamClock, transfer->queuedAt) + duration;
                if (due > now) return due;
                // Advancing the clock to this transfer's due time, rather than to `now`, keeps a
                // late pump from stretching the transfers behind it.
                unit.streamClock = due;
            }
            unit.pending.pop_front();
            Fill(unit, *transfer, transfer->number);
        }
        return Clock::time_point::max();
    }

    // Pending transfers fail first, while their callbacks are still set. The generation is carried
    // past the whole-Unit reset and advanced, so earlier handles die. Without a record key, both
    // records are blank.
    void ResetUnit(Side side) {
        Unit& unit = U(side);
        CancelPending(unit, std::nullopt);
        const std::uint64_t generation = unit.generation + 1;
        unit = Unit{};
        unit.side = side;
        unit.generation = generation;
        unit.identity = DefaultIdentity(side);
        const auto key = RecordKey();
        if (key) {
            unit.primary = BuildRecord(DefaultRecordFields(side == Side::Left), *key);
        } else {
            unit.primary.fill(0xFF);  // a blank EEPROM: the record key is not configured
        }
        unit.backup = unit.primary;
    }
};

// The settings file is scanned first only for control_socket, and then every line is applied.
// VDM_SIM_SOCKET, when set, overrides the socket path from the file. Errors from the file go to
// stderr and do not stop the scanner.
Scanner& Scanner::Get() {
    // Never destroyed: device objects of the libraries may still be released while the
    // process exits, after the statics of this module are gone.
    static Scanner* const instance = [] {
        auto* scanner = new Scanner();
        std::string socketPath;
        if (const char* settings = std::getenv("VDM_SIM_SETTINGS"); settings && *settings) {
            std::ifstream in(settings);
            std::string line;
            while (std::getline(in, line)) {
                const std::string text = Trim(line);
                if (text.rfind("control_socket", 0) == 0) {
                    const auto eq = text.find('=');
                    if (eq != std::string::npos) socketPath = Trim(text.substr(eq + 1));
                }
            }
            const std::string errors = scanner->LoadSettingsFile(settings);
            if (!errors.empty()) std::fprintf(stderr, "simulated scanner: %s", errors.c_str());
        }
        if (const char* socket = std::getenv("VDM_SIM_SOCKET"); socket && *socket) {
            socketPath = socket;
        }
        if (!socketPath.empty()) {
            // Held in a static inside the one-time initializer, so at most one control server is
            // created, together with the scanner.
            static std::unique_ptr<ControlServer> server;
            server = std::make_unique<ControlServer>(socketPath);
        }
        return scanner;
    }();
    return *instance;
}

// Reset gives both units their default identity and records and a generation of 1.
Scanner::Scanner() : impl(std::make_unique<Impl>()) {
    Reset();
}

Scanner::~Scanner() = default;

// The eyes are forgotten while the scanner's lock is held, which matches the scanner-then-eyes
// order. The status file path is kept.
void Scanner::Reset() {
    std::lock_guard guard(impl->lock);
    ForgetEyes();
    impl->ResetUnit(Side::Left);
    impl->ResetUnit(Side::Right);
    impl->first = Side::Left;
    impl->deviceObjectFailure = false;
    impl->infoSetFailure = false;
    impl->fps = 0;
    impl->timeScale = 1;
    impl->source = nullptr;
    impl->controlLatency = std::chrono::microseconds(0);
    impl->log.clear();
    impl->overlaps = 0;
    impl->handles.clear();
}

UnitIdentity Scanner::DefaultIdentity(Side side) {
    const bool left = side == Side::Left;
    UnitIdentity identity;
    identity.vendorId = scanner::VendorId();
    identity.productId = scanner::kProductId;
    identity.driverName = left ? "KALDROL" : "KALDROR";
    identity.busDescription = left ? "KALDROL" : "KALDROR";
    identity.deviceDescription = left ? "KALDROL Iris Camera" : "KALDROR Iris Camera";
    identity.problemCode = 0;
    identity.serial = left ? "SIML0001" : "SIMR0001";
    return identity;
}

// Plugging in does not change the generation or state. Detach already advanced the generation, and
// the records, stream position and faults carry over.
void Scanner::Plug(Side side) {
    std::lock_guard guard(impl->lock);
    impl->U(side).attached = true;
}

void Scanner::Unplug(Side side) {
    std::lock_guard guard(impl->lock);
    impl->Detach(impl->U(side));
}

void Scanner::PlugBoth() {
    std::lock_guard guard(impl->lock);
    impl->U(Side::Left).attached = true;
    impl->U(Side::Right).attached = true;
}

void Scanner::UnplugBoth() {
    std::lock_guard guard(impl->lock);
    impl->Detach(impl->U(Side::Left));
    impl->Detach(impl->U(Side::Right));
}

bool Scanner::IsAttached(Side side) {
    std::lock_guard guard(impl->lock);
    return impl->U(side).attached;
}

void Scanner::SetIdentity(Side side, const UnitIdentity& identity) {
    std::lock_guard guard(impl->lock);
    impl->U(side).identity = identity;
}

UnitIdentity Scanner::Identity(Side side) {
    std::lock_guard guard(impl->lock);
    return impl->U(side).identity;
}

void Scanner::SetFirstInEnumeration(Side side) {
    std::lock_guard guard(impl->lock);
    impl->first = side;
}

void Scanner::SetDeviceObjectFailure(bool fail) {
    std::lock_guard guard(impl->lock);
    impl->deviceObjectFailure = fail;
}

void Scanner::SetInfoSetFailure(bool fail) {
    std::lock_guard guard(impl->lock);
    impl->infoSetFailure = fail;
}

bool Scanner::DeviceObjectFailure() {
    std::lock_guard guard(impl->lock);
    return impl->deviceObjectFailure;
}

bool Scanner::InfoSetFailure() {
    std::lock_guard guard(impl->lock);
    return impl->infoSetFailure;
}

// Negative rates become 0. Every stream clock restarts at the change. Pumping at once completes
// every queued transfer when the rate becomes 0, and retimes them otherwise.
void Scanner::SetFrameRate(double fps) {
    std::lock_guard guard(impl->lock);
    impl->fps = std::max(fps, 0.0);
    const auto now = Clock::now();
    for (Unit& unit : impl->units) {
        unit.streamClock = now;
        impl->PumpUnit(unit, now);
    }
}

double Scanner::FrameRate() {
    std::lock_guard guard(impl->lock);
    return impl->fps;
}

void Scanner::SetTimeScale(double scale) {
    // Every USB time-out is multiplied by the scale in nanoseconds: beyond a thousandfold the
    // longest one would no longer fit the clock.
    constexpr double kLargestScale = 1000;
    std::lock_guard guard(impl->lock);
    // A non-finite or non-positive scale falls back to 1.
    impl->timeScale = std::isfinite(scale) && scale > 0 ? std::min(scale, kLargestScale) : 1;
}

double Scanner::TimeScale() {
    std::lock_guard guard(impl->lock);
    return impl->timeScale;
}

void Scanner::SetStartOffset(Side side, std::uint32_t offset) {
    std::lock_guard guard(impl->lock);
    Unit& unit = impl->U(side);
    // The offset is reduced modulo kFrameBytes. It applies at once if nothing has streamed since
    // the last restart, and otherwise at the next light-on.
    unit.startOffset = offset % kFrameBytes;
    if (!unit.consumed) unit.offset = unit.startOffset;
}

void Scanner::SetStall(Side side, bool stalled) {
    std::lock_guard guard(impl->lock);
    Unit& unit = impl->U(side);
    unit.stalled = stalled;
    // Resetting the clock means the time spent stalled does not count, so queued transfers resume
    // their pacing from now once unstalled.
    unit.streamClock = Clock::now();
    impl->PumpUnit(unit, Clock::now());
}

// `value` is used only by TransferFault::Short. A second fault for the same number replaces the
// first.
void Scanner::AddTransferFault(Side side, std::uint64_t transferNumber, TransferFault fault,
                               std::int32_t value) {
    std::lock_guard guard(impl->lock);
    impl->U(side).faults[transferNumber] = {fault, value};
}

std::uint64_t Scanner::TransfersStarted(Side side) {
    std::lock_guard guard(impl->lock);
    return impl->U(side).transfersStarted;
}

void Scanner::DamageMarker(Side side, std::uint64_t frameIndex) {
    std::lock_guard guard(impl->lock);
    impl->U(side).damaged.insert(frameIndex);
}

void Scanner::ShiftNextMarker(Side side, std::uint64_t frameIndex, int delta) {
    std::lock_guard guard(impl->lock);
    impl->U(side).shifts[frameIndex] = delta;
}

void Scanner::SetFrameSource(FrameSource source) {
    std::lock_guard guard(impl->lock);
    impl->source = std::move(source);
}

void Scanner::SetRequestFailure(Side side, std::uint8_t request, bool fail) {
    std::lock_guard guard(impl->lock);
    if (fail) {
        impl->U(side).failRequests.insert(request);
    } else {
        impl->U(side).failRequests.erase(request);
    }
}

void Scanner::SetRecordWriteProtect(Side side, bool protect) {
    std::lock_guard guard(impl->lock);
    impl->U(side).writeProtect = protect;
}

// No length removes the cap, so reads of that request return up to 256 bytes again.
void Scanner::SetRequestShortLength(Side side, std::uint8_t request,
                                    std::optional<std::int32_t> length) {
    std::lock_guard guard(impl->lock);
    if (length) {
        impl->U(side).shortRequests[request] = *length;
    } else {
        impl->U(side).shortRequests.erase(request);
    }
}

void Scanner::SetControlLatency(std::chrono::microseconds latency) {
    std::lock_guard guard(impl->lock);
    impl->controlLatency = latency;
}

std::vector<RequestLogEntry> Scanner::RequestLog() {
    std::lock_guard guard(impl->lock);
    return impl->log;
}

void Scanner::ClearRequestLog() {
    std::lock_guard guard(impl->lock);
    impl->log.clear();
}

int Scanner::ControlOverlaps() {
    std::lock_guard guard(impl->lock);
    return impl->overlaps;
}

void Scanner::NoteControlOverlap() {
    std::lock_guard guard(impl->lock);
    ++impl->overlaps;
}

void Scanner::SetPrimaryRecord(Side side, const std::array<std::uint8_t, 256>& record) {
    std::lock_guard guard(impl->lock);
    impl->U(side).primary = record;
}

void Scanner::SetBackupRecord(Side side, const std::array<std::uint8_t, 256>& record) {
    std::lock_guard guard(impl->lock);
    impl->U(side).backup = record;
}

std::array<std::uint8_t, 256> Scanner::PrimaryRecord(Side side) {
    std::lock_guard guard(impl->lock);
    return impl->U(side).primary;
}

std::array<std::uint8_t, 256> Scanner::BackupRecord(Side side) {
    std::lock_guard guard(impl->lock);
    return impl->U(side).backup;
}

UnitStatus Scanner::Status(Side side) {
    std::lock_guard guard(impl->lock);
    const Unit& unit = impl->U(side);
    UnitStatus status{};
    status.attached = unit.attached;
    status.initCount[0] = unit.initCount[0];
    status.initCount[1] = unit.initCount[1];
    status.lightOn = unit.lightOn;
    status.irLevel = unit.irLevel;
    status.visOn = unit.visOn;
    status.visValue = unit.visValue;
    status.visFrequency = unit.visFrequency;
    status.nextFrameIndex = unit.frameIndex;
    status.transfersCompleted = unit.transfersCompleted;
    status.pendingTransfers = static_cast<int>(unit.pending.size());
    return status;
}

std::vector<ListedDevice> Scanner::ListDevices() {
    std::lock_guard guard(impl->lock);
    std::vector<ListedDevice> devices;
    // Only attached units are listed, with `first` ahead of the other side.
    const Side order[2] = {impl->first, impl->first == Side::Left ? Side::Right : Side::Left};
    for (Side side : order) {
        const Unit& unit = impl->U(side);
        if (unit.attached) devices.push_back({side, unit.identity, unit.generation});
    }
    return devices;
}

// A unit without a problem code counts as code 0 and can be opened.
int Scanner::OpenableCount() {
    int count = 0;
    for (const ListedDevice& device : ListDevices()) {
        if (device.identity.problemCode.value_or(0) == 0) ++count;
    }
    return count;
}

// The list is taken before the lock, so the unit is checked again under the lock in case it was
// unplugged in between. Handles count up from 1 and are never reused while the scanner lives, even
// across Reset.
std::optional<OpenedDevice> Scanner::Open(int index) {
    int position = 0;
    for (const ListedDevice& device : ListDevices()) {
        if (device.identity.problemCode.value_or(0) != 0) continue;
        if (position++ != index) continue;
        std::lock_guard guard(impl->lock);
        Unit& unit = impl->U(device.side);
        if (!unit.attached) return std::nullopt;
        const int handle = impl->nextHandle++;
        impl->handles[handle] = {device.side, unit.generation};
        return OpenedDevice{device.side, handle, unit.identity.vendorId, unit.identity.productId,
                            unit.identity.driverName};
    }
    return std::nullopt;
}

// Fails only this handle's pending transfers. An unknown or already closed handle is ignored.
void Scanner::Close(int handle) {
    std::lock_guard guard(impl->lock);
    const auto it = impl->handles.find(handle);
    if (it == impl->handles.end()) return;
    impl->CancelPending(impl->U(it->second.side), handle);
    impl->handles.erase(it);
}

bool Scanner::HandleAlive(int handle) {
    std::lock_guard guard(impl->lock);
    return impl->Alive(handle);
}

bool Scanner::ControlTransfer(int handle, std::uint8_t requestType, std::uint8_t request,
                              std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                              std::int32_t& length) {
    std::chrono::microseconds latency;
    {
        std::lock_guard guard(impl->lock);
        latency = impl->controlLatency;
    }
    // The latency sleep happens outside the lock, so other threads can use the scanner during the
    // wait and two control calls can overlap.
    if (latency.count() > 0) std::this_thread::sleep_for(latency);

    std::lock_guard guard(impl->lock);
    const bool in = (requestType & 0x80) != 0;
    // The entry is logged under the left unit until the handle is found, so requests on an unknown
    // handle are also recorded.
    RequestLogEntry entry{Clock::now(), Side::Left, handle, request, in,
                          value,        index,      length, false};
    const auto it = impl->handles.find(handle);
    if (it != impl->handles.end()) entry.unit = it->second.side;
    const auto answer = [&]() -> bool {
        // Alive fails for an unknown handle, so `it` is valid past this point.
        if (!impl->Alive(handle)) return false;
        if ((requestType & 0x7F) != 0x40 || index != 0) return false;  // vendor, to the device
        Unit& unit = impl->U(it->second.side);
        if (unit.failRequests.count(request)) return false;
        // Reads return at most 256 bytes unless a short length is set for this request.
        std::int32_t available = 256;
        if (const auto s = unit.shortRequests.find(request); s != unit.shortRequests.end()) {
            available = std::clamp(s->second, 0, 256);
        }
        if (length < 0 || (length > 0 && data == nullptr)) return false;
        switch (request) {
            case 0xAA:
            case 0xAB:
                if (in) return false;
                // Request 0xAA counts in initCount[0] and 0xAB in initCount[1].
                ++unit.initCount[request - 0xAA];
                return true;
            case 0xAC:
                if (in) return false;
                unit.lightOn = true;
                // Switching the light on moves the stream back to a frame boundary plus the start
                // offset.
                impl->RestartStream(unit);
                return true;
            case 0xAD:
                if (in) return false;
                unit.lightOn = false;
                return true;
            case 0xAE: {
                if (in) {
                    if (value != 0x1F00 && value != 0x1E00) return false;
                    const auto& record = value == 0x1F00 ? unit.primary : unit.backup;
                    // Value 0x1F00 reads the primary record and 0x1E00 the backup. The answer is
                    // the smallest of the asked length, the short-length cap and 256, and `length`
                    // is set to it.
                    const std::int32_t n = std::min({length, available, std::int32_t{256}});
                    std::memcpy(data, record.data(), static_cast<std::size_t>(n));
                    length = n;
                    return true;
                }
                if (value != 0x1F00 || unit.writeProtect) return false;  // the backup is read-only
                // A write stores up to 256 bytes and leaves `length` unchanged.
                const std::int32_t n = std::min(length, std::int32_t{256});
                std::memcpy(unit.primary.data(), data, static_cast<std::size_t>(n));
                return true;
            }
            case 0xB0:
                // Accepted values are 0..19 here, 0..17 for 0xB2 and 1..16 for 0xB5; any other
                // value fails the request without changing state.
                if (in || value > 19) return false;
                unit.visOn = true;
                unit.visValue = value;
                return true;
            case 0xB1:
                if (in) return false;
                unit.visOn = false;
                return true;
            case 0xB2:
                if (in || value > 17) return false;
                unit.irLevel = value;
                return true;
            case 0xB5:
                if (in || value < 1 || value > 16) return false;
                unit.visFrequency = value;
                return true;
            default:
                return false;
        }
    };
    entry.ok = answer();
    impl->log.push_back(entry);
    // The status file is rewritten after every request, whether it succeeded or failed.
    impl->WriteStatusFile();
    return entry.ok;
}

std::shared_ptr<Transfer> Scanner::BeginBulk(int handle, std::uint8_t* buffer, std::int32_t length,
                                             std::function<void()> done) {
    std::lock_guard guard(impl->lock);
    auto transfer = std::make_shared<Transfer>();
    transfer->buffer = buffer;
    transfer->length = length;
    transfer->handle = handle;
    transfer->queuedAt = Clock::now();
    transfer->done = std::move(done);
    const auto it = impl->handles.find(handle);
    // A dead handle, an empty length or a null buffer fails the start without taking a transfer
    // number.
    if (it == impl->handles.end() || !impl->Alive(handle) || length <= 0 || buffer == nullptr) {
        transfer->startFailed = true;
        impl->Complete(*transfer, Transfer::State::Failed, 0);
        return transfer;
    }
    Unit& unit = impl->U(it->second.side);
    // A failed start from an injected StartFail still uses up its transfer number.
    transfer->number = ++unit.transfersStarted;
    if (const auto fault = unit.faults.find(transfer->number);
        fault != unit.faults.end() && fault->second.first == TransferFault::StartFail) {
        unit.faults.erase(fault);
        transfer->startFailed = true;
        impl->Complete(*transfer, Transfer::State::Failed, 0);
        return transfer;
    }
    // Once an idle period ends, the first transfer is timed from the moment it is queued, so the
    // idle time gives it no head start.
    if (unit.pending.empty() && impl->fps > 0) {
        unit.streamClock = std::max(unit.streamClock, transfer->queuedAt);
    }
    unit.pending.push_back(transfer);
    // With fps 0, the transfer is filled and its callback run before BeginBulk returns.
    if (impl->fps == 0) impl->PumpUnit(unit, transfer->queuedAt);
    return transfer;
}

// Unlike Close, this fails every pending transfer on the handle's unit, including those of other
// handles.
void Scanner::AbortBulk(int handle) {
    std::lock_guard guard(impl->lock);
    const auto it = impl->handles.find(handle);
    if (it == impl->handles.end()) return;
    impl->CancelPending(impl->U(it->second.side), std::nullopt);
}

// Serves whichever unit the handle belongs to, without checking that the handle is alive.
std::chrono::steady_clock::time_point Scanner::Pump(int handle) {
    std::lock_guard guard(impl->lock);
    const auto it = impl->handles.find(handle);
    if (it == impl->handles.end()) return Clock::time_point::max();
    return impl->PumpUnit(impl->U(it->second.side), Clock::now());
}

// ---- settings and commands ----

namespace {

// "good" keeps the defaults and "blank" needs no key. Each other name changes one field, and for
// every name but "blank" nothing is returned when the record key is not configured.
std::optional<std::array<std::uint8_t, 256>> NamedRecord(const std::string& name, Side side) {
    RecordFields fields = DefaultRecordFields(side == Side::Left);
    if (name == "good") {
    } else if (name == "crc") {
        fields.flipByte = 40;
    } else if (name == "serial_bad") {
        fields.serialNumber = "123X567";
    } else if (name == "serial_unset") {
        fields.serialNumber = "XXXXXXXXXX";
    } else if (name == "length251") {
        fields.payloadLength = 251;
    } else if (name == "firmware_old") {
        fields.firmwareVersion = "01.00.01.00";
    } else if (name == "blank") {
        std::array<std::uint8_t, 256> blank;
        blank.fill(0xFF);
        return blank;
    } else {
        return std::nullopt;
    }
    const auto key = RecordKey();
    if (!key) return std::nullopt;
    return BuildRecord(fields, *key);
}

}  // namespace

// Returns "" for a blank line, a "#" comment or a setting that was applied, and error text
// otherwise. Keys are matched without regard to case, while values keep their case. Global keys
// are tried first, then the eye settings, and then "<side>.<field>" keys.
std::string Scanner::Apply(const std::string& rawLine) {
    const std::string line = Trim(rawLine);
    if (line.empty() || line[0] == '#') return "";
    const auto eq = line.find('=');
    if (eq == std::string::npos) return "expected key = value: " + line;
    const std::string key = Lower(Trim(line.substr(0, eq)));
    const std::string value = Trim(line.substr(eq + 1));
    const auto number = ParseInt(value);
    const auto flag = ParseBool(value);

    if (key == "control_socket") return "";  // taken when the scanner starts
    if (key == "status_file") {
        std::lock_guard guard(impl->lock);
        impl->statusFile = value;
        impl->WriteStatusFile();
        return "";
    }
    // ApplyEyeSetting returns nothing for keys it does not know, which lets the lookup continue
    // below.
    if (auto eyes = ApplyEyeSetting(*this, key, value)) return *eyes;
    if (key == "fps") {
        char* end = nullptr;
        const double fps = std::strtod(value.c_str(), &end);
        if (*end != '\0' || !std::isfinite(fps) || fps < 0) return "bad frame rate: " + value;
        SetFrameRate(fps);
        return "";
    }
    if (key == "time_scale") {
        char* end = nullptr;
        const double scale = std::strtod(value.c_str(), &end);
        if (*end != '\0' || !std::isfinite(scale) || scale <= 0) return "bad time scale: " + value;
        SetTimeScale(scale);
        return "";
    }
    if (key == "first") {
        const auto side = ParseSide(value);
        if (!side) return "bad side: " + value;
        SetFirstInEnumeration(*side);
        return "";
    }
    if (key == "control_latency_us") {
        if (!number || *number < 0) return "bad latency: " + value;
        SetControlLatency(std::chrono::microseconds(*number));
        return "";
    }

    const auto dot = key.find('.');
    // A key without a dot, or with an unknown side before the dot, is an unknown setting.
    const auto side = dot == std::string::npos ? std::nullopt : ParseSide(key.substr(0, dot));
    if (!side) return "unknown setting: " + key;
    const std::string field = key.substr(dot + 1);
    // Identity fields are read, changed and written back, so any field not named in the line keeps
    // its value.
    UnitIdentity identity = Identity(*side);
    const auto optionalText = [&]() -> std::optional<std::string> {
        // A value of "-" removes the optional text.
        if (value == "-") return std::nullopt;
        return value;
    };

    if (field == "present") {
        if (!flag) return "bad flag: " + value;
        *flag ? Plug(*side) : Unplug(*side);
    } else if (field == "name") {
        identity.driverName = value;
        SetIdentity(*side, identity);
    } else if (field == "bus_description") {
        identity.busDescription = optionalText();
        SetIdentity(*side, identity);
    } else if (field == "device_description") {
        identity.deviceDescription = optionalText();
        SetIdentity(*side, identity);
    } else if (field == "problem_code") {
        if (value == "-") {
            identity.problemCode.reset();
        } else {
            if (!number || *number < 0) return "bad problem code: " + value;
            identity.problemCode = static_cast<std::uint32_t>(*number);
        }
        SetIdentity(*side, identity);
    } else if (field == "serial") {
        identity.serial = value;
        SetIdentity(*side, identity);
    } else if (field == "vendor_id" || field == "product_id") {
        // IDs are read as hexadecimal, so "1a2b" and "0x1a2b" are both accepted.
        const auto id = ParseInt(value, 16);
        if (!id || *id < 0 || *id > 0xFFFF) return "bad id: " + value;
        (field == "vendor_id" ? identity.vendorId : identity.productId) =
            static_cast<std::uint16_t>(*id);
        SetIdentity(*side, identity);
    } else if (field == "primary" || field == "backup") {
        const auto record = NamedRecord(Lower(value), *side);
        if (!record) return "unknown record or no record key: " + value;
        field == "primary" ? SetPrimaryRecord(*side, *record) : SetBackupRecord(*side, *record);
    } else if (field == "start_offset") {
        if (!number || *number < 0) return "bad offset: " + value;
        SetStartOffset(*side, static_cast<std::uint32_t>(*number));
    } else if (field == "stall") {
        if (!flag) return "bad flag: " + value;
        SetStall(*side, *flag);
    } else if (field == "write_protect") {
        if (!flag) return "bad flag: " + value;
        SetRecordWriteProtect(*side, *flag);
    } else if (field == "fail_requests") {
        std::vector<std::uint8_t> codes;
        std::istringstream list(value);
        // The list replaces the whole set: every code from 0 to 255 is set on or off, so an empty
        // list clears all failures. One bad code leaves the set unchanged.
        for (std::string code; std::getline(list, code, ',');) {
            const auto parsed = ParseInt(Trim(code), 16);
            if (!parsed || *parsed < 0 || *parsed > 0xFF) return "bad request code: " + code;
            codes.push_back(static_cast<std::uint8_t>(*parsed));
        }
        for (int code = 0; code < 256; ++code) {
            const auto byte = static_cast<std::uint8_t>(code);
            SetRequestFailure(*side, byte,
                              std::find(codes.begin(), codes.end(), byte) != codes.end());
        }
    } else {
        return "unknown setting: " + key;
    }
    return "";
}

// Words are split on whitespace and the verb ignores case. Each fault command applies to the next
// transfer the unit starts. Damage and shift apply to the frame after the one currently streaming.
std::string Scanner::ApplyCommand(const std::string& rawLine) {
    std::istringstream in(rawLine);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) return "empty command";
    const std::string verb = Lower(words[0]);
    if (verb == "reset" && words.size() == 1) {
        Reset();
        return "";
    }
    if (verb == "set" && words.size() >= 3) {
        std::string value = words[2];
        // The value is rejoined with single spaces, so a multi-word value survives the round trip
        // through Apply.
        for (std::size_t i = 3; i < words.size(); ++i) value += " " + words[i];
        return Apply(words[1] + " = " + value);
    }
    if (words.size() < 2) return "unknown command: " + rawLine;
    if ((verb == "plug" || verb == "unplug") && words.size() == 2 && Lower(words[1]) == "both") {
        verb == "plug" ? PlugBoth() : UnplugBoth();
        return "";
    }
    const auto side = ParseSide(words[1]);
    if (!side) return "bad side: " + words[1];
    // The number the unit's next started transfer will receive.
    const std::uint64_t next = TransfersStarted(*side) + 1;
    const auto argument = [&](std::size_t i) -> std::optional<long long> {
        return i < words.size() ? ParseInt(words[i]) : std::nullopt;
    };

    if (verb == "plug" && words.size() == 2) {
        Plug(*side);
    } else if (verb == "unplug" && words.size() == 2) {
        Unplug(*side);
    } else if (verb == "stall" && words.size() == 3 && ParseBool(words[2])) {
        SetStall(*side, *ParseBool(words[2]));
    } else if (verb == "zero" && words.size() == 2) {
        AddTransferFault(*side, next, TransferFault::Zero);
    } else if (verb == "short" && words.size() == 3 && argument(2) && *argument(2) > 0) {
        AddTransferFault(*side, next, TransferFault::Short,
                         static_cast<std::int32_t>(*argument(2)));
    } else if (verb == "startfail" && words.size() == 2) {
        AddTransferFault(*side, next, TransferFault::StartFail);
    } else if (verb == "finishfail" && words.size() == 2) {
        AddTransferFault(*side, next, TransferFault::FinishFail);
    } else if (verb == "damage" && words.size() == 2) {
        DamageMarker(*side, Status(*side).nextFrameIndex + 1);
    } else if (verb == "shift" && words.size() == 3 && argument(2)) {
        ShiftNextMarker(*side, Status(*side).nextFrameIndex + 1, static_cast<int>(*argument(2)));
    } else if (verb == "fail" && words.size() == 4 && ParseInt(words[2], 16) &&
               ParseBool(words[3])) {
        SetRequestFailure(*side, static_cast<std::uint8_t>(*ParseInt(words[2], 16)),
                          *ParseBool(words[3]));
    } else {
        return "unknown command: " + rawLine;
    }
    return "";
}

// Keeps applying after a bad line and gathers one "path:line: error" entry per failed line.
std::string Scanner::LoadSettingsFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "cannot read " + path;
    std::string errors;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string error = Apply(line);
        if (!error.empty()) errors += path + ":" + std::to_string(number) + ": " + error + "\n";
    }
    return errors;
}

// Answers the control socket's "status" command with the same line as the status file.
std::string Scanner::StatusText() {
    std::lock_guard guard(impl->lock);
    return impl->StatusLocked();
}

}  // namespace sim
