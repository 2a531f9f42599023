// Streaming through the USB backends, both units at once: frames per second per unit that the
// communication library delivers through libusb on emulated units (umockdev, EmulatedBus.h), and
// processor time per delivered frame, against the simulated scanner's backend measured in the
// same run. A process has one backend, so each measurement runs in a process of its own (this
// program again). The emulated units run in the same process as libusb, on umockdev's thread:
// its share of the processor time is given apart, as what real hardware would not cost.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Comm.h"
#include "EmulatedBus.h"
#include "ScannerIds.h"
#include "SimScanner.h"

extern char** environ;

namespace {

constexpr std::uint64_t kFrames = 150;  // per unit, after a warm-up

std::atomic<std::uint64_t> frames[3];

void Count(int, int event, CommFrame* frame, int eye) {
    if (event != 0 || !frame || eye < 1 || eye > 2) return;
    benchmark::DoNotOptimize(frame->data[frame->length / 2]);
    ++frames[eye];
}

CommCallback callbackVariable = &Count;

double ProcessorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool WaitForFrames(std::uint64_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (frames[1] < n || frames[2] < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The measurement, in the process of its own: "wall-seconds processor-seconds emulation-seconds"
// on standard output for kFrames frames on each unit.
int Measure(bool libusb) {
    if (libusb) {
        usbtest::Bed& bed = usbtest::Bed::Get();
        for (const bool left : {true, false}) bed.Plug(left)->KeepBulkInFlight(16);
    } else {
        setenv("VDM_USB_BACKEND", "sim", 1);
        sim::Scanner::Get().Reset();  // frame rate 0: data as fast as transfers are queued
    }
    CommInitLibrary();
    CommEnableLogs(0, nullptr);
    int units = 0;
    if (CommInitDevice(-1, scanner::VendorIdText(), "3100", 1, &units) != 0 ||
        CommRegisterCallback(&callbackVariable) != 0 || CommStartCapture(0) != 0) {
        std::fprintf(stderr, "the units did not come up\n");
        return 1;
    }
    if (!WaitForFrames(10)) return 1;
    const std::uint64_t from = std::min(frames[1].load(), frames[2].load());
    const auto start = std::chrono::steady_clock::now();
    const double processor = ProcessorSeconds();
    const double emulation =
        libusb ? std::chrono::duration<double>(usbtest::Bed::Get().EmulationProcessorTime()).count()
               : 0.0;
    if (!WaitForFrames(from + kFrames)) return 1;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double used = ProcessorSeconds() - processor;
    const double emulated =
        libusb
            ? std::chrono::duration<double>(usbtest::Bed::Get().EmulationProcessorTime()).count() -
                  emulation
            : 0.0;
    CommStopCapture();
    CommUninitLibrary();
    std::printf("%.6f %.6f %.6f\n", wall, used, emulated);
    std::fflush(stdout);
    return 0;
}

// Runs this program with `--measure=NAME` and reads its three figures.
bool RunMeasurement(const char* backend, double& wall, double& processor, double& emulation) {
    int out[2];
    if (pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string self = "/proc/self/exe";
    std::string flag = std::string("--measure=") + backend;
    char* argv[] = {self.data(), flag.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (spawned != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    std::istringstream figures(text);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           static_cast<bool>(figures >> wall >> processor >> emulation);
}

// One iteration is kFrames frames on each unit, in a process of its own.
void BM_StreamBothUnits(benchmark::State& state, const char* backend) {
    double wall = 0;
    double processor = 0;
    double emulation = 0;
    for (auto _ : state) {
        double w = 0;
        double p = 0;
        double e = 0;
        if (!RunMeasurement(backend, w, p, e)) {
            state.SkipWithError("the measurement did not complete");
            return;
        }
        state.SetIterationTime(w);
        wall += w;
        processor += p;
        emulation += e;
    }
    const double delivered = static_cast<double>(state.iterations() * kFrames);
    state.counters["frames_per_s_per_unit"] = delivered / wall;
    state.counters["cpu_ms_per_frame"] = 1000.0 * processor / (2 * delivered);
    state.counters["emulation_cpu_ms_per_frame"] = 1000.0 * emulation / (2 * delivered);
    state.counters["backend_cpu_ms_per_frame"] = 1000.0 * (processor - emulation) / (2 * delivered);
}
BENCHMARK_CAPTURE(BM_StreamBothUnits, simulator, "sim")->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_StreamBothUnits, libusb_emulated, "libusb")->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Every measurement of libusb runs on the emulated bus, under umockdev's preload.
    usbtest::RunUnderUmockdev(argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--measure=libusb") == 0) return Measure(true);
        if (std::strcmp(argv[i], "--measure=sim") == 0) return Measure(false);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
