// Resident memory of a host that runs the shipped SDK on the simulated scanner for a long time.
//
// One host thread: captures of both eyes, every image format of each, the device brought up again
// every 25 captures. Four host threads: every capture and device export at random while another
// thread injects device faults. Both print their figures (peak and steady resident size, heap in
// use) and hold the resident size under the SDK's targets. Nothing here or in the SDK tunes the C
// library's allocator: the figures are what a host gets with its defaults.
//
// VDM_MEMORY_CAPTURES (default 500) and VDM_MEMORY_CHAOS_SECONDS (default 120) set the lengths;
// under a sanitizer, which makes the figures meaningless, the runs are shorter (50 and 30 s).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "Quorvel_Enroll_Core.h"
#include "SimScanner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(VDM_SANITIZER_THREAD) || defined(VDM_SANITIZER_ADDRESS) || \
    defined(VDM_SANITIZER_UNDEFINED)
// A sanitizer's allocator and shadow memory make the resident size meaningless.
constexpr bool kMeasured = false;
constexpr int kSlowdown = 4;
#else
constexpr bool kMeasured = true;
constexpr int kSlowdown = 1;
#endif
constexpr long kSingleHostPeakKb = 48 * 1024;
constexpr long kChaosPeakKb = 80 * 1024;
constexpr int kBringUpEvery = 25;
constexpr int kImageBytes = 640 * 480 + 1078;  // the largest format: a BMP

long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// A field of /proc/self/status in KB (VmRSS now, VmHWM the peak so far).
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

// Bytes the C library's allocator holds for live blocks.
long HeapInUseKb() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// The shipped library, loaded the way a host loads it, and the exports the host calls.
struct Library {
    void* handle = nullptr;
    decltype(&Quorvel_Enroll_InitDevice_VDM) init = nullptr;
    decltype(&Quorvel_Enroll_UninitDevice) uninit = nullptr;
    decltype(&Quorvel_Enroll_StartCapture) start = nullptr;
    decltype(&Quorvel_Enroll_StopCapture) stop = nullptr;
    decltype(&Quorvel_Enroll_AutoCapture_RD) autoCapture = nullptr;
    decltype(&Quorvel_Enroll_GetImage) getImage = nullptr;

    bool Load() {
        handle = dlopen(QUORVEL_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        const auto bind = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                dlsym(handle, name));
            return function != nullptr;
        };
        return bind(init, "Quorvel_Enroll_InitDevice_VDM") &&
               bind(uninit, "Quorvel_Enroll_UninitDevice") &&
               bind(start, "Quorvel_Enroll_StartCapture") &&
               bind(stop, "Quorvel_Enroll_StopCapture") &&
               bind(autoCapture, "Quorvel_Enroll_AutoCapture_RD") &&
               bind(getImage, "Quorvel_Enroll_GetImage");
    }
    void Unload() {
        if (handle != nullptr) dlclose(handle);
        handle = nullptr;
    }
    int BringUp() const {
        DeviceInfo info{};
        int connected = -1;
        return init(-1, "KALDRO", 6, &info, &connected);
    }
};

// Completions of captures started with StartCapture.
struct Completions {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> codes;
};

Completions& Done() {
    static Completions completions;
    return completions;
}

void NoPreview(int, const int32_t*, const ImagePara*) {}

void OnComplete(int code, const int32_t*, const ImagePara*) {
    {
        std::lock_guard guard(Done().lock);
        Done().codes.push_back(code);
    }
    Done().changed.notify_all();
}

// Resident size sampled every 50 ms while it runs.
class Sampler {
public:
    Sampler()
        : thread([this] {
              std::unique_lock guard(lock);
              while (!wake.wait_for(guard, 50ms, [this] { return stopping; })) {
                  samples.push_back(StatusKb("VmRSS"));
              }
          }) {}
    ~Sampler() { Stop(); }
    std::vector<long> Stop() {
        {
            std::lock_guard guard(lock);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
        return samples;
    }

private:
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::vector<long> samples;
    std::thread thread;
};

long Percentile(std::vector<long> values, int percent) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) * static_cast<size_t>(percent) / 100];
}

// The kernel's high-water mark is brought up to date only on some events (an unmapping, the exit),
// so a peak that the C library gave back by other means may show only in the samples.
long Peak(const std::vector<long>& samples) {
    long peak = StatusKb("VmHWM");
    for (const long sample : samples) peak = std::max(peak, sample);
    return peak;
}

long Mean(const std::vector<long>& values, size_t from) {
    if (from >= values.size()) return 0;
    long sum = 0;
    for (size_t i = from; i < values.size(); ++i) sum += values[i];
    return sum / static_cast<long>(values.size() - from);
}

class SdkMemory : public ::testing::Test {
protected:
    void SetUp() override {
        sim::Scanner& scanner = sim::Scanner::Get();
        scanner.Reset();
        scanner.SetFrameRate(30);
        ASSERT_EQ(scanner.Apply("eyes = open"), "");
        ASSERT_TRUE(sdk.Load()) << dlerror();
    }
    void TearDown() override {
        sdk.Unload();
        sim::Scanner::Get().Reset();
    }
#if defined(__SANITIZE_ADDRESS__)
    // The library keeps its process-wide objects for the life of the process, which a library
    // that is unloaded only at exit can; unloaded early, they would read as leaks.
    __lsan::ScopedDisabler keepLibraryObjects;
#endif
    Library sdk;
};

TEST_F(SdkMemory, OneHostThreadCapturingEveryFormatStaysUnderItsPeak) {
    const long captures = EnvNumber("VDM_MEMORY_CAPTURES", kMeasured ? 500 : 50);
    ASSERT_EQ(sdk.BringUp(), 0);
    std::vector<uint8_t> left(kImageBytes), right(kImageBytes);
    std::vector<long> rss, heap;
    const auto begin = Clock::now();
    Sampler sampler;
    for (long capture = 0; capture < captures; ++capture) {
        if (capture > 0 && capture % kBringUpEvery == 0) {
            ASSERT_EQ(sdk.uninit(), 0);
            ASSERT_EQ(sdk.BringUp(), 0) << "capture " << capture;
        }
        size_t before = 0;
        {
            std::lock_guard guard(Done().lock);
            before = Done().codes.size();
        }
        ASSERT_EQ(sdk.start(60, 20000 * kSlowdown, &NoPreview, &OnComplete, IRIS_POSITION_BOTH),
                  0)
            << "capture " << capture;
        {
            std::unique_lock guard(Done().lock);
            ASSERT_TRUE(Done().changed.wait_for(guard, 60s * kSlowdown,
                                                [&] { return Done().codes.size() > before; }))
                << "capture " << capture;
            ASSERT_EQ(Done().codes.back(), 0) << "capture " << capture;
        }
        for (int format = QUORVEL_IMAGE_RAW; format <= QUORVEL_IMAGE_ISO_TYPE7; ++format) {
            ImagePara images{left.data(), 0, right.data(), 0};
            ASSERT_EQ(sdk.getImage(&images, format), 0)
                << "capture " << capture << ", format " << format;
            ASSERT_GT(images.LeftImageBufferLen, 0);
            ASSERT_GT(images.RightImageBufferLen, 0);
        }
        rss.push_back(StatusKb("VmRSS"));
        heap.push_back(HeapInUseKb());
    }
    ASSERT_EQ(sdk.uninit(), 0);
    const std::vector<long> samples = sampler.Stop();
    const long peak = Peak(samples);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // Steady: the second half of the run, after every buffer has been made and reused.
    const size_t half = rss.size() / 2;
    std::printf("one host thread: %ld captures in %.0f s (both eyes, 5 formats each, brought up "
                "every %d)\n",
                captures, seconds, kBringUpEvery);
    std::printf("  RSS peak %ld KB; after the first capture %ld KB, after %d %ld KB; steady "
                "(second half) mean %ld KB, max %ld KB; last %ld KB; sampled p50 %ld KB, p99 %ld "
                "KB\n",
                peak, rss.front(), kBringUpEvery,
                rss[std::min<size_t>(kBringUpEvery, rss.size()) - 1], Mean(rss, half),
                *std::max_element(rss.begin() + static_cast<std::ptrdiff_t>(half), rss.end()),
                rss.back(), Percentile(samples, 50), Percentile(samples, 99));
    std::printf("  heap in use: after the first capture %ld KB, steady mean %ld KB, max %ld KB, "
                "last %ld KB\n",
                heap.front(), Mean(heap, half), *std::max_element(heap.begin(), heap.end()),
                heap.back());
    std::fflush(stdout);
    if (kMeasured) {
        EXPECT_LT(peak, kSingleHostPeakKb);
    }
}

// ---- four host threads under device faults ----

enum Op { kStart, kStop, kAuto, kImage, kInit, kUninit, kOps };

void HostThread(const Library& sdk, uint64_t seed, const std::atomic<bool>& run,
                std::atomic<int>& calls) {
    std::mt19937_64 random(seed);
    std::vector<uint8_t> left(kImageBytes), right(kImageBytes);
    while (run.load()) {
        constexpr int kWeights[kOps] = {6, 3, 3, 5, 2, 1};
        int pick = static_cast<int>(random() % 20);
        int op = 0;
        while (pick >= kWeights[op]) pick -= kWeights[op++];
        const int eyes = static_cast<int>(random() % 3);
        switch (op) {
            case kStart: {
                const int timeouts[] = {0, 300, 1500, 4000};
                sdk.start(60, timeouts[random() % 4], &NoPreview, &OnComplete, eyes);
                break;
            }
            case kStop:
                sdk.stop();
                break;
            case kAuto: {
                int32_t info[8] = {};
                ImagePara images{left.data(), 0, right.data(), 0};
                sdk.autoCapture(40, 85, 1 + static_cast<int>(random() % 6),
                                static_cast<int>(random() % 3000), &NoPreview, info, &images,
                                eyes);
                break;
            }
            case kImage: {
                ImagePara images{left.data(), 0, right.data(), 0};
                sdk.getImage(&images, static_cast<int>(random() % 5));
                break;
            }
            case kInit:
                sdk.BringUp();
                break;
            default:
                sdk.uninit();
                break;
        }
        ++calls;
        if (random() % 3 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
        }
    }
}

// Every device fault of the simulator on a random unit at random moments; an unplugged unit comes
// back and a stall is lifted after a random while.
void FaultThread(uint64_t seed, const std::atomic<bool>& run, std::atomic<int>& faults) {
    std::mt19937_64 random(seed);
    sim::Scanner& scanner = sim::Scanner::Get();
    struct Pending {
        Clock::time_point due;
        sim::Side side;
        bool unplugged;
    };
    std::vector<Pending> pending;
    while (run.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 800));
        const auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            if (it->unplugged) {
                scanner.Plug(it->side);
            } else {
                scanner.SetStall(it->side, false);
            }
            it = pending.erase(it);
        }
        const sim::Side side = random() % 2 == 0 ? sim::Side::Left : sim::Side::Right;
        const uint64_t next = scanner.TransfersStarted(side) + 1 + random() % 40;
        switch (random() % 8) {
            case 0:
                scanner.Unplug(side);
                pending.push_back({now + std::chrono::milliseconds(random() % 2000), side, true});
                break;
            case 1:
                scanner.SetStall(side, true);
                pending.push_back({now + std::chrono::milliseconds(random() % 3000), side, false});
                break;
            case 2:
                scanner.AddTransferFault(side, next, sim::TransferFault::Zero);
                break;
            case 3:
                scanner.AddTransferFault(side, next, sim::TransferFault::Short,
                                         1 + static_cast<int32_t>(random() % 32767));
                break;
            case 4:
                scanner.AddTransferFault(side, next, sim::TransferFault::StartFail);
                break;
            case 5:
                scanner.AddTransferFault(side, next, sim::TransferFault::FinishFail);
                break;
            case 6:
                scanner.DamageMarker(side, scanner.Status(side).nextFrameIndex + 1);
                break;
            default:
                scanner.ShiftNextMarker(side, scanner.Status(side).nextFrameIndex + 1,
                                        static_cast<int>(random() % 64) - 32);
                break;
        }
        ++faults;
    }
    for (const Pending& p : pending) {
        if (p.unplugged) {
            scanner.Plug(p.side);
        } else {
            scanner.SetStall(p.side, false);
        }
    }
}

TEST_F(SdkMemory, FourHostThreadsUnderDeviceFaultsStayUnderTheirPeak) {
    const long seconds = EnvNumber("VDM_MEMORY_CHAOS_SECONDS", kMeasured ? 120 : 30);
    const uint64_t seed = std::random_device{}();
    std::printf("four host threads: seed %llu, %ld s\n", static_cast<unsigned long long>(seed),
                seconds);
    // Transfer waits of 1500 ms last 75 ms, so stalls end captures within the run.
    sim::Scanner::Get().SetTimeScale(0.05);
    ASSERT_EQ(sdk.BringUp(), 0);
    const long rssStart = StatusKb("VmRSS");
    std::atomic<bool> run{true};
    std::atomic<int> calls{0};
    std::atomic<int> faults{0};
    Sampler sampler;
    std::vector<std::thread> threads;
    for (uint64_t i = 0; i < 4; ++i) {
        threads.emplace_back(HostThread, std::cref(sdk), seed + i, std::cref(run),
                             std::ref(calls));
    }
    threads.emplace_back(FaultThread, seed ^ 0xFA17u, std::cref(run), std::ref(faults));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the run's length
    run.store(false);
    for (std::thread& t : threads) t.join();
    sdk.stop();
    sdk.uninit();
    const long rssQuiet = StatusKb("VmRSS");
    const std::vector<long> samples = sampler.Stop();
    const long peak = Peak(samples);
    std::printf("  %d calls, %d faults; RSS at start %ld KB, peak %ld KB, sampled every 50 ms: "
                "p50 %ld KB, p90 %ld KB, p99 %ld KB, max %ld KB; after the run %ld KB; heap in "
                "use %ld KB\n",
                calls.load(), faults.load(), rssStart, peak, Percentile(samples, 50),
                Percentile(samples, 90), Percentile(samples, 99), Percentile(samples, 100),
                rssQuiet, HeapInUseKb());
    std::printf("  RSS samples (KB, every 5 s):");
    for (size_t i = 0; i < samples.size(); i += 100) std::printf(" %ld", samples[i]);
    std::printf("\n");
    std::fflush(stdout);
    EXPECT_GT(faults.load(), 0);
    if (kMeasured) {
        EXPECT_LT(peak, kChaosPeakKb);
    }
}

}  // namespace
