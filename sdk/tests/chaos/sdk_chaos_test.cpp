// Chaos on the simulated scanner, through the real communication library: host threads call
// every capture and device export at random while another thread injects every fault the
// simulator has, at random moments, through its control socket. Each cycle ends in a quiet phase
// that checks the invariants: every call returned within the liveness deadline, at most one
// completion per capture and none after a stop of it returned, and the thread count back at its
// idle value; after the last cycle the resident memory is back near where it started.
//
// A new seed each run, printed; VDM_CHAOS_SEED=N replays the fault schedule (not the threads'
// interleaving). VDM_CHAOS_SECONDS sets the length (60 by default).

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Capture.h"
#include "DeviceLayer.h"
#include "Quorvel_Enroll_Core.h"
#include "SdkContext.h"
#include "SimScanner.h"
#include "thread_count.h"
#include "vdmtest/TempFiles.h"
#include "vdmtest/Wait.h"

namespace {

using namespace std::chrono_literals;
using vdmtest::WaitUntil;
using Clock = std::chrono::steady_clock;

// Memory after the run against before it: the blocks in use may grow only by what the simulator
// logs; the resident size also keeps what the C library caches (freed thread stacks, up to 40 MB,
// and partly used arena pages). Nothing here tunes or trims the allocator: a host would not.
// Under a sanitizer its own allocator and shadow memory grow instead, and the heap figures read 0.
#if defined(VDM_SANITIZER_THREAD) || defined(VDM_SANITIZER_ADDRESS) || \
    defined(VDM_SANITIZER_UNDEFINED)
constexpr int kSlowdown = 4;
constexpr long kRssBoundKb = 512 * 1024;
#else
constexpr int kSlowdown = 1;
// The heap bound below is the leak check; this one only catches growth the heap figures miss. A
// loaded machine leaves more partly used arena pages behind (72 MB was seen with eight runs at
// once), so it is set above that.
constexpr long kRssBoundKb = 96 * 1024;
#endif
constexpr long kHeapBoundKb = 8 * 1024;
// Far above the worst bound of any call (a stop with both units stalled: about 7 transfer waits,
// here scaled down), so that only a call that never returns trips it.
constexpr auto kLivenessDeadline = 20s * kSlowdown;
constexpr int kHostThreads = 3;

long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// Bytes the allocator holds for live blocks.
long HeapInUseKb() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

long RssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// One connection to the simulator's control socket, shared by the threads that send commands.
class ControlClient {
public:
    explicit ControlClient(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~ControlClient() {
        if (fd >= 0) ::close(fd);
    }
    bool Connected() const { return fd >= 0; }
    // The answer line ("ok", "ok ...", "error ..."), or "" when the connection failed.
    std::string Send(const std::string& command) {
        std::lock_guard guard(lock);
        const std::string line = command + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return "";
        std::string answer;
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
        return answer;
    }

private:
    std::mutex lock;
    int fd = -1;
};

// What the host saw.
struct Ledger {
    std::mutex lock;
    std::atomic<uint64_t> sequence{0};
    std::map<uint64_t, int> completionsOf;             // capture generation -> completions
    std::map<uint64_t, uint64_t> firstCompletionAt;    // generation -> sequence
    std::vector<std::pair<uint64_t, uint64_t>> stops;  // generation, sequence at return
    std::atomic<int> completions{0};
    std::atomic<int> lostReports{0};
    std::atomic<int> reports{0};
};

Ledger& Seen() {
    static Ledger ledger;
    return ledger;
}

void OnPreview(int code, const int32_t*, const ImagePara*) {
    if (code == QUORVEL_ERR_HARDWARE_INTERFACE) ++Seen().lostReports;
}

void OnComplete(int, const int32_t*, const ImagePara*) {
    // The SDK calls only while the capture is current, so its generation names the capture.
    const uint64_t generation = quorvel::Sdk().generation.load();
    Ledger& l = Seen();
    const uint64_t at = ++l.sequence;
    ++l.completions;
    std::lock_guard guard(l.lock);
    if (++l.completionsOf[generation] == 1) l.firstCompletionAt[generation] = at;
}

void OnDetection(const char*, int, int) {
    ++Seen().reports;
}

enum Op { kStart, kStop, kAuto, kImage, kInit, kUninit, kOps };
constexpr const char* kOpNames[kOps] = {"StartCapture", "StopCapture",    "AutoCapture_RD",
                                        "GetImage",     "InitDevice_VDM", "UninitDevice"};

// A host thread's call under way, for the watchdog.
struct CallInFlight {
    std::atomic<int64_t> startedNs{0};  // 0: none
    std::atomic<int> op{-1};
    std::atomic<bool> finished{false};  // the host thread has left its loop
};

struct Figures {
    std::mutex lock;
    std::array<int, kOps> calls{};
    std::array<int64_t, kOps> worstMs{};
    std::map<std::string, int> faults;
    int faultsDuringCapture = 0;
};

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void HostThread(int index, uint64_t seed, const std::atomic<bool>& run, CallInFlight& inFlight,
                Figures& figures) {
    std::mt19937_64 random(seed ^ (0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1)));
    std::vector<uint8_t> left(640 * 480 + 1078), right(640 * 480 + 1078);
    while (run.load()) {
        // Weighted towards captures, so that faults often land in one.
        constexpr int kWeights[kOps] = {6, 3, 4, 3, 3, 1};
        int pick = static_cast<int>(random() % 20);
        int op = 0;
        while (pick >= kWeights[op]) pick -= kWeights[op++];
        const int eyes = static_cast<int>(random() % 3);
        inFlight.op.store(op);
        inFlight.startedNs.store(NowNs());
        const auto start = Clock::now();
        switch (op) {
            case kStart: {
                const int timeouts[] = {0, 300, 1500, 4000};
                Quorvel_Enroll_StartCapture(60, timeouts[random() % 4], &OnPreview, &OnComplete,
                                            eyes);
                break;
            }
            case kStop: {
                const uint64_t generation = quorvel::Sdk().generation.load();
                Quorvel_Enroll_StopCapture();
                const uint64_t at = ++Seen().sequence;
                std::lock_guard guard(Seen().lock);
                Seen().stops.emplace_back(generation, at);
                break;
            }
            case kAuto: {
                int32_t info[8] = {};
                ImagePara images{left.data(), 0, right.data(), 0};
                Quorvel_Enroll_AutoCapture_RD(40, 85, 1 + static_cast<int>(random() % 6),
                                              static_cast<int>(random() % 3000), &OnPreview, info,
                                              &images, eyes);
                break;
            }
            case kImage: {
                ImagePara images{left.data(), 0, right.data(), 0};
                Quorvel_Enroll_GetImage(&images, static_cast<int>(random() % 5));
                break;
            }
            case kInit: {
                DeviceInfo info{};
                int connected = -1;
                Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected);
                break;
            }
            default:
                Quorvel_Enroll_UninitDevice();
                break;
        }
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        inFlight.startedNs.store(0);
        {
            std::lock_guard guard(figures.lock);
            ++figures.calls[static_cast<size_t>(op)];
            figures.worstMs[static_cast<size_t>(op)] =
                std::max(figures.worstMs[static_cast<size_t>(op)], ms);
        }
        // A short pause now and then lets captures run long enough for frames and faults.
        if (random() % 3 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        }
    }
    inFlight.finished.store(true);
}

// Every fault kind of the simulator, on a random unit at a random moment; a unit unplugged is
// plugged back, and a stall lifted, after a random while.
void FaultThread(std::mt19937_64& random, const std::atomic<bool>& run, ControlClient& control,
                 Figures& figures) {
    const char* const kinds[] = {"unplug", "stall", "zero", "short", "startfail", "finishfail"};
    struct Pending {
        Clock::time_point due;
        std::string command;
    };
    std::vector<Pending> pending;
    auto next = Clock::now() + std::chrono::milliseconds(50 + random() % 800);
    while (run.load()) {
        const auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            control.Send(it->command);
            it = pending.erase(it);
        }
        if (now >= next) {
            const std::string kind = kinds[random() % 6];
            const std::string side = random() % 2 == 0 ? "left" : "right";
            std::string command;
            if (kind == "unplug") {
                command = "unplug " + side;
                pending.push_back(
                    {now + std::chrono::milliseconds(random() % 2000), "plug " + side});
            } else if (kind == "stall") {
                command = "stall " + side + " on";
                pending.push_back(
                    {now + std::chrono::milliseconds(random() % 3000), "stall " + side + " off"});
            } else if (kind == "short") {
                command = "short " + side + " " + std::to_string(1 + random() % 32767);
            } else {
                command = kind + " " + side;
            }
            const bool capturing = quorvel::Sdk().state.load() == SDK_STATE_CAPTURING;
            const std::string answer = control.Send(command);
            std::lock_guard guard(figures.lock);
            ++figures.faults[kind];
            if (capturing) ++figures.faultsDuringCapture;
            EXPECT_EQ(answer, "ok") << command;
            next = now + std::chrono::milliseconds(50 + random() % 800);
        }
        std::this_thread::sleep_for(5ms);  // the schedule's resolution, not a synchronisation
    }
    for (const Pending& p : pending) control.Send(p.command);
}

void Configure(ControlClient& control) {
    for (const char* command : {"reset", "set fps 30", "set time_scale 0.05", "set eyes open"}) {
        ASSERT_EQ(control.Send(command), "ok") << command;
    }
}

TEST(SdkChaos, HostCallsAndDeviceFaultsAtRandomKeepEveryInvariant) {
    const vdmtest::TempDir temp("sdk_chaos");
    const std::string socketPath = (temp.Path() / "sim.sock").string();
    // Read when the simulated scanner is first used, which is below.
    ::setenv("VDM_SIM_SOCKET", socketPath.c_str(), 1);
    const uint64_t seed = EnvNumber("VDM_CHAOS_SEED", 0) != 0
                              ? static_cast<uint64_t>(EnvNumber("VDM_CHAOS_SEED", 0))
                              : std::random_device{}();
    const long seconds = EnvNumber("VDM_CHAOS_SECONDS", 60);
    std::printf("chaos seed %llu (replay with VDM_CHAOS_SEED=%llu), %ld s\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed),
                seconds);
    std::fflush(stdout);

    sim::Scanner::Get();
    ControlClient control(socketPath);
    ASSERT_TRUE(control.Connected()) << "no control socket at " << socketPath;
    Configure(control);
    quorvel::SetCaptureClockRateForTest(10);  // auto-capture's 10 s minimum lasts 1 s
    ASSERT_EQ(quorvel::SdkProcessAttach(), 0);
    // A failed assertion returns early: the SDK's threads are still stopped before the exit.
    struct Detach {
        bool done = false;
        ~Detach() {
            if (!done) quorvel::SdkProcessDetach();
        }
    } detach;
    ASSERT_EQ(Quorvel_Enroll_RegisterDetectionCallback(&OnDetection), 0);

    // Warm-up: one capture, so that every lazily made buffer exists before the baseline.
    DeviceInfo info{};
    int connected = -1;
    ASSERT_EQ(Quorvel_Enroll_InitDevice_VDM(-1, "KALDRO", 6, &info, &connected), 0);
    const int warmCompletions = Seen().completions.load();
    ASSERT_EQ(Quorvel_Enroll_StartCapture(60, 20000, &OnPreview, &OnComplete, 0), 0);
    ASSERT_TRUE(
        WaitUntil([&] { return Seen().completions.load() > warmCompletions; }, 30s * kSlowdown));
    ASSERT_EQ(Quorvel_Enroll_UninitDevice(), 0);
    const int idleThreads = sdktest::ThreadCount();
    const long rssBefore = RssKb();
    const long heapBefore = HeapInUseKb();

    std::mt19937_64 faultRandom(seed);
    Figures figures;
    long rssPeak = rssBefore;
    int cycles = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        ++cycles;
        std::atomic<bool> run{true};
        std::array<CallInFlight, kHostThreads> inFlight;
        std::vector<std::thread> threads;
        for (int i = 0; i < kHostThreads; ++i) {
            threads.emplace_back(HostThread, i, seed + static_cast<uint64_t>(cycles),
                                 std::cref(run), std::ref(inFlight[static_cast<size_t>(i)]),
                                 std::ref(figures));
        }
        threads.emplace_back(FaultThread, std::ref(faultRandom), std::cref(run), std::ref(control),
                             std::ref(figures));
        // The watchdog, until every host thread has left its loop: a call that overruns the
        // deadline would hang the join below.
        const auto cycleEnd = std::min(end, Clock::now() + 6s);
        const auto allFinished = [&] {
            return std::all_of(inFlight.begin(), inFlight.end(),
                               [](const CallInFlight& c) { return c.finished.load(); });
        };
        while (!allFinished()) {
            if (Clock::now() >= cycleEnd) run.store(false);
            std::this_thread::sleep_for(100ms);  // the watchdog's period, not a synchronisation
            rssPeak = std::max(rssPeak, RssKb());
            for (int i = 0; i < kHostThreads; ++i) {
                const int64_t started = inFlight[static_cast<size_t>(i)].startedNs.load();
                if (started != 0 &&
                    NowNs() - started > std::chrono::nanoseconds(kLivenessDeadline).count()) {
                    std::fprintf(stderr, "chaos seed %llu: %s has not returned after %lld s\n",
                                 static_cast<unsigned long long>(seed),
                                 kOpNames[inFlight[static_cast<size_t>(i)].op.load()],
                                 static_cast<long long>(
                                     std::chrono::seconds(kLivenessDeadline / 1s).count()));
                    std::abort();
                }
            }
        }
        for (std::thread& t : threads) t.join();

        // Quiet phase: the scanner whole again, the device torn down; nothing may be left.
        Configure(control);
        Quorvel_Enroll_StopCapture();
        ASSERT_EQ(Quorvel_Enroll_UninitDevice(), 0);
        ASSERT_TRUE(
            WaitUntil([&] { return sdktest::ThreadCount() == idleThreads; }, 10s * kSlowdown))
            << "cycle " << cycles << ": " << sdktest::ThreadCount() << " threads, idle "
            << idleThreads;
        std::lock_guard guard(Seen().lock);
        for (const auto& [generation, count] : Seen().completionsOf) {
            ASSERT_LE(count, 1) << "capture " << generation << ", cycle " << cycles;
        }
        for (const auto& [generation, at] : Seen().stops) {
            const auto first = Seen().firstCompletionAt.find(generation);
            ASSERT_TRUE(first == Seen().firstCompletionAt.end() || first->second < at)
                << "a completion of capture " << generation << " after its stop returned";
        }
    }
    quorvel::SdkProcessDetach();
    detach.done = true;
    const long rssAfter = RssKb();
    const long heapAfter = HeapInUseKb();
    quorvel::SetCaptureClockRateForTest(1);

    std::printf("chaos: %d cycles, seed %llu\n", cycles, static_cast<unsigned long long>(seed));
    for (int op = 0; op < kOps; ++op) {
        std::printf("  %-15s %5d calls, worst return %lld ms\n", kOpNames[op],
                    figures.calls[static_cast<size_t>(op)],
                    static_cast<long long>(figures.worstMs[static_cast<size_t>(op)]));
    }
    int faults = 0;
    for (const auto& [kind, count] : figures.faults) {
        std::printf("  fault %-10s %d\n", kind.c_str(), count);
        faults += count;
    }
    std::printf(
        "  faults %d, during a running capture %d; completions %d, lost-unit reports %d, "
        "detection reports %d\n",
        faults, figures.faultsDuringCapture, Seen().completions.load(), Seen().lostReports.load(),
        Seen().reports.load());
    std::printf(
        "  RSS before %ld KB, peak %ld KB, after %ld KB; heap in use before %ld KB, "
        "after %ld KB; idle threads %d\n",
        rssBefore, rssPeak, rssAfter, heapBefore, heapAfter, idleThreads);
    EXPECT_GT(faults, 0);
    EXPECT_LT(rssAfter - rssBefore, kRssBoundKb);
    EXPECT_LT(heapAfter - heapBefore, kHeapBoundKb);
}

}  // namespace
