// Resident memory of a host that runs the shipped SDK on the simulated scanner for a long time,
// against the host's own size before it loads the library.
//
// One host thread: captures of both eyes, every image format of each, the device brought up again
// every 25 captures. Four host threads: every capture and device export at random while another
// thread injects device faults. Each run reports its figures as counters, in MB of 1024 KB: peak
// and steady resident size, heap in use, captures or calls. The targets are a peak under 48 MB for
// the one host thread and under 80 MB for the four. Nothing here or in the SDK tunes the C
// library's allocator: the figures are what a host gets with its defaults.
//
// VDM_MEMORY_CAPTURES (default 500) and VDM_MEMORY_CHAOS_SECONDS (default 120) set the lengths.
// Each run is one iteration in a child process of its own, so that it starts from a fresh host as
// a real one does: the first run's threads and arenas do not count in the second.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Quorvel_Enroll_Core.h"
#include "SimScanner.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

double Mb(long kb) {
    return static_cast<double>(kb) / 1024.0;
}

using Counters = std::vector<std::pair<std::string, double>>;

// Runs `work` (which fills the counters, and returns its failure or "") in a child process and
// sets the counters it reports, or reports the failure.
void RunInChild(benchmark::State& state, const std::function<std::string(Counters&)>& work) {
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("no pipe to the run's process");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Counters counters;
        const std::string failed = work(counters);
        std::ostringstream out;
        if (!failed.empty()) out << "! " << failed << "\n";
        for (const auto& [name, value] : counters) out << name << ' ' << value << "\n";
        const std::string text = out.str();
        size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = write(fds[1], text.data() + written, text.size() - written);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        state.SkipWithError("the run's process could not be started");
        return;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("the run's process did not end normally");
        return;
    }
    // The run's processor time, which the benchmark's own CPU column (this process) lacks.
    state.counters["cpu_s"] =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("! ", 0) == 0) {
            state.SkipWithError(line.substr(2).c_str());
            return;
        }
        std::istringstream fields(line);
        std::string name;
        double value = 0;
        if (fields >> name >> value) state.counters[name] = value;
    }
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
            function =
                reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
            return function != nullptr;
        };
        return bind(init, "Quorvel_Enroll_InitDevice_VDM") &&
               bind(uninit, "Quorvel_Enroll_UninitDevice") &&
               bind(start, "Quorvel_Enroll_StartCapture") &&
               bind(stop, "Quorvel_Enroll_StopCapture") &&
               bind(autoCapture, "Quorvel_Enroll_AutoCapture_RD") &&
               bind(getImage, "Quorvel_Enroll_GetImage");
    }
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }
    int BringUp() const {
        DeviceInfo info{};
        int connected = -1;
        return init(-1, "KALDRO", 6, &info, &connected);
    }
};

// The simulated scanner as both runs start: both units, eyes open, a 30 fps sensor.
bool ResetScanner() {
    sim::Scanner& scanner = sim::Scanner::Get();
    scanner.Reset();
    scanner.SetFrameRate(30);
    return scanner.Apply("eyes = open").empty();
}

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

// One capture of both eyes to its completion, then every image format; the failure, or "".
std::string CaptureEveryFormat(const Library& sdk, std::vector<uint8_t>& left,
                               std::vector<uint8_t>& right) {
    size_t before = 0;
    {
        std::lock_guard guard(Done().lock);
        before = Done().codes.size();
    }
    if (const int code = sdk.start(60, 20000, &NoPreview, &OnComplete, IRIS_POSITION_BOTH);
        code != 0) {
        return "StartCapture gave " + std::to_string(code);
    }
    {
        std::unique_lock guard(Done().lock);
        if (!Done().changed.wait_for(guard, 60s, [&] { return Done().codes.size() > before; })) {
            return "no completion within 60 s";
        }
        if (Done().codes.back() != 0) return "completion " + std::to_string(Done().codes.back());
    }
    for (int format = QUORVEL_IMAGE_RAW; format <= QUORVEL_IMAGE_ISO_TYPE7; ++format) {
        ImagePara images{left.data(), 0, right.data(), 0};
        if (const int code = sdk.getImage(&images, format);
            code != 0 || images.LeftImageBufferLen <= 0 || images.RightImageBufferLen <= 0) {
            return "GetImage of format " + std::to_string(format) + " gave " + std::to_string(code);
        }
    }
    return "";
}

std::string OneHostThreadRun(Counters& counters) {
    const long captures = EnvNumber("VDM_MEMORY_CAPTURES", 500);
    const long baseline = StatusKb("VmRSS");
    Library sdk;
    if (!ResetScanner() || !sdk.Load() || sdk.BringUp() != 0) {
        return "the shipped library did not bring the simulated scanner up";
    }
    std::vector<uint8_t> left(kImageBytes), right(kImageBytes);
    std::vector<long> rss, heap;
    Sampler sampler;
    for (long capture = 0; capture < captures; ++capture) {
        if (capture > 0 && capture % kBringUpEvery == 0 &&
            (sdk.uninit() != 0 || sdk.BringUp() != 0)) {
            return "bring-up failed at capture " + std::to_string(capture);
        }
        if (const std::string failed = CaptureEveryFormat(sdk, left, right); !failed.empty()) {
            return "capture " + std::to_string(capture) + ": " + failed;
        }
        rss.push_back(StatusKb("VmRSS"));
        heap.push_back(HeapInUseKb());
    }
    sdk.uninit();
    const std::vector<long> samples = sampler.Stop();
    if (rss.empty()) return "no capture";
    // Steady: the second half of the run, after every buffer has been made and reused.
    const size_t half = rss.size() / 2;
    counters = {
        {"captures", static_cast<double>(rss.size())},
        {"host_before_load_MB", Mb(baseline)},
        {"peak_rss_MB", Mb(Peak(samples))},
        {"steady_rss_MB", Mb(Mean(rss, half))},
        {"steady_rss_max_MB",
         Mb(*std::max_element(rss.begin() + static_cast<std::ptrdiff_t>(half), rss.end()))},
        {"sampled_p50_MB", Mb(Percentile(samples, 50))},
        {"sampled_p99_MB", Mb(Percentile(samples, 99))},
        {"heap_in_use_MB", Mb(Mean(heap, half))},
        {"heap_in_use_max_MB", Mb(*std::max_element(heap.begin(), heap.end()))},
    };
    return "";
}

void BM_OneHostThreadEveryFormat(benchmark::State& state) {
    for (auto _ : state) RunInChild(state, OneHostThreadRun);
}
BENCHMARK(BM_OneHostThreadEveryFormat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
                                static_cast<int>(random() % 3000), &NoPreview, info, &images, eyes);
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

std::string FourHostThreadsRun(uint64_t seed, Counters& counters) {
    const long seconds = EnvNumber("VDM_MEMORY_CHAOS_SECONDS", 120);
    const long baseline = StatusKb("VmRSS");
    Library sdk;
    if (!ResetScanner() || !sdk.Load()) return "the shipped library did not load";
    // Transfer waits of 1500 ms last 75 ms, so stalls end captures within the run.
    sim::Scanner::Get().SetTimeScale(0.05);
    if (sdk.BringUp() != 0) return "the shipped library did not bring the simulated scanner up";
    const long rssStart = StatusKb("VmRSS");
    std::atomic<int> calls{0};
    std::atomic<int> faults{0};
    Sampler sampler;
    std::atomic<bool> run{true};
    std::vector<std::thread> threads;
    for (uint64_t i = 0; i < 4; ++i) {
        threads.emplace_back(HostThread, std::cref(sdk), seed + i, std::cref(run), std::ref(calls));
    }
    threads.emplace_back(FaultThread, seed ^ 0xFA17u, std::cref(run), std::ref(faults));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the run's length
    run.store(false);
    for (std::thread& t : threads) t.join();
    sdk.stop();
    sdk.uninit();
    const long rssAfter = StatusKb("VmRSS");
    const std::vector<long> samples = sampler.Stop();
    counters = {
        {"host_calls", calls.load()},
        {"faults", faults.load()},
        {"host_before_load_MB", Mb(baseline)},
        {"rss_at_start_MB", Mb(rssStart)},
        {"peak_rss_MB", Mb(Peak(samples))},
        {"sampled_p50_MB", Mb(Percentile(samples, 50))},
        {"sampled_p90_MB", Mb(Percentile(samples, 90))},
        {"sampled_p99_MB", Mb(Percentile(samples, 99))},
        {"rss_after_run_MB", Mb(rssAfter)},
        {"heap_in_use_MB", Mb(HeapInUseKb())},
    };
    return "";
}

void BM_FourHostThreadsUnderDeviceFaults(benchmark::State& state) {
    const uint64_t seed = std::random_device{}();
    for (auto _ : state) {
        RunInChild(state,
                   [seed](Counters& counters) { return FourHostThreadsRun(seed, counters); });
    }
    state.SetLabel("seed " + std::to_string(seed));
}
BENCHMARK(BM_FourHostThreadsUnderDeviceFaults)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
