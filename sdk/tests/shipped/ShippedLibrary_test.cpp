// The shipped libQuorvel_Enroll_Core.so as a scanner owner's program meets it: loaded by a host
// (sdk_host) in a process of its own, on the simulated scanner and on libusb over emulated units:
// bring-up with the maker's vendor ID, unloading, and a capture program that captures, loses a
// unit mid-capture, sees units replugged and units whose node answers late.
// The emulated units live in this process (EmulatedBus.h); a host loading the library in the
// process that serves them would deadlock (the library opens units while the loader's lock is
// held, and umockdev's handler thread needs that lock too).
// Nothing here waits for a fixed time: every wait is for an event, bounded only by the test's own
// deadline (well before CTest's time-out), and a host still running then has its stacks printed
// and is ended, so that a hang is reported with what the host was doing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "EmulatedBus.h"
#include "Quorvel_Enroll_Core.h"
#include "vdmtest/Wait.h"

namespace {

using namespace std::chrono_literals;

// Under umockdev's preload, so that the emulated bus's sysfs and events are the ones this process
// serves to the host; each case in a process of its own, with a bus of its own.
__attribute__((constructor)) void ReexecUnderUmockdev(int argc, char** argv, char**) {
    usbtest::RunUnderUmockdev(argv);
    usbtest::RunEachCaseInAProcessOfItsOwn(argc, argv);
}

// A vendor ID other than the development value, as a real scanner has.
constexpr std::uint16_t kVendorId = 0x1234;
constexpr const char* kVendorIdText = "1234";

// ---- the test's time ----

// CTest ends a case of this test after SHIPPED_TEST_TIMEOUT_S seconds (set where it is
// registered). Every wait, and every host, ends by the test's deadline, a fifth of that earlier:
// the rest is for printing a stuck host's stacks and for the teardown, so that no failure is cut
// short by CTest and loses its output.
constexpr std::chrono::seconds kTestTimeout{SHIPPED_TEST_TIMEOUT_S};
const std::chrono::steady_clock::time_point testStart = std::chrono::steady_clock::now();

std::chrono::steady_clock::time_point TestDeadline() {
    return testStart + kTestTimeout * 4 / 5;
}

// The earlier of `wait` from now and the test's deadline; a wait without a bound of its own
// (`kUntilTheDeadline`) ends at the test's deadline.
constexpr std::chrono::seconds kUntilTheDeadline = std::chrono::seconds::max();
std::chrono::steady_clock::time_point Until(std::chrono::seconds wait) {
    if (wait == kUntilTheDeadline) return TestDeadline();
    return std::min(std::chrono::steady_clock::now() + wait, TestDeadline());
}

double SecondsSinceTheStart() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - testStart).count();
}

// ---- running the host ----

// How a process ended: "exited with N" or "ended by signal N (name)", from waitpid's status.
std::string Ending(int status) {
    if (WIFEXITED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = sigabbrev_np(signal);
        return "ended by signal " + std::to_string(signal) + " (SIG" + (name ? name : "?") + ")";
    }
    return "ended with status " + std::to_string(status);
}

// Reads `fd` to its end or until `until`; false at `until`.
bool ReadAll(int fd, std::string& text, std::chrono::steady_clock::time_point until) {
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The stacks of every thread of process `pid`, as gdb prints them (the host allows its starter's
// children to trace it); what stands in when there is no gdb or it takes too long.
std::string Stacks(pid_t pid) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "(no pipe for gdb)\n";
    const std::string target = std::to_string(pid);
    std::vector<std::string> argv = {
        "gdb",  "-batch", "-nx",          "-q",  "-p",
        target, "-ex",    "info threads", "-ex", "thread apply all bt"};
    std::vector<char*> argvPointers;
    for (std::string& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Without umockdev's preload, which would show gdb the test bed's /sys and /dev.
    std::vector<std::string> env = usbtest::PlainEnvironment();
    std::vector<char*> envPointers;
    for (std::string& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);
    pid_t gdb = 0;
    const int spawned =
        posix_spawnp(&gdb, "gdb", &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return "(no gdb to print the host's stacks: " + std::string(std::strerror(spawned)) + ")\n";
    }
    std::string text;
    // A debugger that cannot finish within a minute (a machine that busy) is given up.
    const bool done = ReadAll(out[0], text, std::chrono::steady_clock::now() + 60s);
    close(out[0]);
    if (!done) kill(gdb, SIGKILL);
    int status = 0;
    while (waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
    }
    return text + (done ? "" : "(gdb given up after 60 s)\n");
}

// Ends a host that is still running at the deadline: its stacks first, then SIGKILL. What to add
// to its output.
std::string EndStuckHost(pid_t pid, const std::string& why) {
    std::string text = "\n[" + why + ", " + std::to_string(SecondsSinceTheStart()) +
                       " s into the test; the host's threads:]\n" + Stacks(pid);
    kill(pid, SIGKILL);
    return text + "[the host was ended]\n";
}

struct HostRun {
    // The exit code, or -1 when the host was ended by a signal or could not be started.
    int exitCode = -1;
    // How it ended, for messages: "exited with N", "ended by signal N (SIGNAME)".
    std::string ending = "could not be started";
    // First word of each line -> the rest, in order.
    std::map<std::string, std::vector<std::string>> lines;
    // Standard output and error, and what the test noted (a deadline, the stacks).
    std::string output;
};

// Starts `sdk_host LIBRARY args...` in the environment `env` (name=value each) with the file
// actions given, which it then destroys; the host's process ID, or -1. The host ends with the
// thread that starts it.
pid_t SpawnHost(const std::vector<std::string>& args, std::vector<std::string> env,
                posix_spawn_file_actions_t* actions) {
    std::vector<std::string> argv = {SDK_HOST, QUORVEL_SDK_LIBRARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvPointers;
    for (std::string& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    env.push_back("SDK_HOST_PARENT=" + std::to_string(getpid()));
    std::vector<char*> envPointers;
    for (std::string& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, SDK_HOST, actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(actions);
    return spawned == 0 ? pid : -1;
}

// Runs sdk_host with `args` in the environment `env` (name=value each) until it ends, or until
// the test's deadline, when it is ended (its stacks printed).
HostRun RunHost(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    HostRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    const pid_t pid = SpawnHost(args, env, &actions);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return run;
    }
    if (!ReadAll(out[0], run.output, TestDeadline())) {
        run.output += EndStuckHost(pid, "the host had not ended by the test's deadline");
        ReadAll(out[0], run.output, std::chrono::steady_clock::now() + 10s);
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.ending = Ending(status);
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        run.lines[line.substr(0, space)].push_back(
            space == std::string::npos ? "" : line.substr(space + 1));
    }
    return run;
}

// How many lines start with `name`.
std::size_t Lines(const HostRun& run, const std::string& name) {
    const auto it = run.lines.find(name);
    return it == run.lines.end() ? 0 : it->second.size();
}

// The values of the last line that starts with `name`, or "(none)".
std::string Last(const HostRun& run, const std::string& name) {
    const auto it = run.lines.find(name);
    return it == run.lines.end() || it->second.empty() ? "(none)" : it->second.back();
}

// `base` without `remove` and with `add` (name=value entries).
std::vector<std::string> Environment(const std::vector<std::string>& base,
                                     const std::vector<std::string>& remove,
                                     const std::vector<std::string>& add) {
    std::vector<std::string> env;
    for (const std::string& entry : base) {
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const std::string& r : remove) dropped = dropped || r == name;
        for (const std::string& a : add) dropped = dropped || a.substr(0, a.find('=')) == name;
        if (!dropped) env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

std::filesystem::path TempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : std::filesystem::temp_directory_path();
}

// The development key file with a vendor ID entry; its path.
std::string KeyFileWithVendorId() {
    const char* keys = std::getenv("VDM_KEY_FILE");
    std::ifstream in(keys ? keys : "");
    EXPECT_TRUE(in) << "no key file to start from (VDM_KEY_FILE)";
    const std::filesystem::path path = TempDir() / "keys_with_vendor_id.txt";
    std::ofstream out(path);
    out << in.rdbuf() << "\nusb_vendor_id = " << kVendorIdText << "\n";
    return path.string();
}

// ---- where the vendor ID comes from, and the backend ----

enum class Backend { Simulator, Libusb };
enum class Setting { Environment, KeyFile, None };

// The host's environment: the backend, and the vendor ID setting from the environment or the key
// file. Libusb runs on the emulated bus of this process.
std::vector<std::string> HostEnvironment(Backend backend, Setting setting) {
    const std::vector<std::string> base =
        backend == Backend::Libusb ? usbtest::ChildEnvironment() : usbtest::PlainEnvironment();
    std::vector<std::string> add = {backend == Backend::Libusb ? "VDM_USB_BACKEND=libusb"
                                                               : "VDM_USB_BACKEND=sim"};
    if (setting == Setting::Environment) {
        add.push_back(std::string("VDM_USB_VENDOR_ID=") + kVendorIdText);
    } else if (setting == Setting::KeyFile) {
        add.push_back("VDM_KEY_FILE=" + KeyFileWithVendorId());
    }
    return Environment(base, {"VDM_USB_VENDOR_ID", "VDM_SIM_SETTINGS", "VDM_SIM_SOCKET"}, add);
}

// ---- bring-up with a vendor ID of the maker's ----

struct BringUpCase {
    const char* name;
    Backend backend;
    Setting setting;
    const char* connected;  // "result units" of Quorvel_Enroll_IsDeviceConnected
    bool reported;          // the registration reports the scanner attached
    int initResult;         // of Quorvel_Enroll_InitDevice_VDM
};

void PrintTo(const BringUpCase& c, std::ostream* out) {
    *out << c.name;
}

class ShippedLibraryBringUp : public ::testing::TestWithParam<BringUpCase> {};

// The units answer to vendor ID 1234 (the simulated ones take it from the same setting as the
// library); the library finds them, reports them and brings them up only with that setting in
// force, whether it comes from the environment or from the key file.
TEST_P(ShippedLibraryBringUp, UnitsOfTheConfiguredVendorIdAreBroughtUp) {
    const BringUpCase& c = GetParam();
    if (c.backend == Backend::Libusb) {
        usbtest::Bed& bed = usbtest::Bed::Get();
        bed.Plug(true, {.vendorId = kVendorId});
        bed.Plug(false, {.vendorId = kVendorId});
    }
    const HostRun run = RunHost({"bringup"}, HostEnvironment(c.backend, c.setting));
    ASSERT_EQ(run.exitCode, 0) << "the host " << run.ending << "\n" << run.output;
    EXPECT_EQ(Last(run, "connected"), c.connected) << run.output;
    std::istringstream registered(Last(run, "registered"));
    int registration = -1;
    int reports = -1;
    registered >> registration >> reports;
    EXPECT_EQ(registration, 0) << run.output;
    // The detection thread's first poll may report the scanner too.
    EXPECT_EQ(reports > 0, c.reported) << run.output;
    std::istringstream init(Last(run, "init"));
    int result = 1;
    int connected = -1;
    init >> result >> connected;
    EXPECT_EQ(result, c.initResult) << run.output;
    if (c.initResult == 0) {
        EXPECT_EQ(connected, 0) << "both units\n" << run.output;
    }
    EXPECT_EQ(Last(run, "uninit"), "0") << run.output;
    std::istringstream threads(Last(run, "threads"));
    int before = -1;
    int after = -2;
    threads >> before >> after;
    EXPECT_EQ(after, before) << "a thread outlived the library\n" << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    VendorIdSetting, ShippedLibraryBringUp,
    ::testing::Values(
        BringUpCase{"SimulatorEnvironment", Backend::Simulator, Setting::Environment, "0 0", true,
                    0},
        BringUpCase{"SimulatorKeyFile", Backend::Simulator, Setting::KeyFile, "0 0", true, 0},
        BringUpCase{"LibusbEnvironment", Backend::Libusb, Setting::Environment, "0 0", true, 0},
        BringUpCase{"LibusbKeyFile", Backend::Libusb, Setting::KeyFile, "0 0", true, 0},
        // Without the setting the library looks for the development vendor ID and finds nothing.
        BringUpCase{"LibusbWithoutTheSetting", Backend::Libusb, Setting::None, "-2027 -1", false,
                    -2027}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- unloading ----

struct CycleCase {
    const char* name;
    Backend backend;
    int units;      // emulated units plugged (libusb)
    bool reported;  // each registration reports the scanner attached
};

void PrintTo(const CycleCase& c, std::ostream* out) {
    *out << c.name;
}

class ShippedLibraryUnload : public ::testing::TestWithParam<CycleCase> {};

// Twenty rounds of load, registration and unload: each unload ends every thread the library
// started (its detection thread, libusb's event handling), and the host runs on.
TEST_P(ShippedLibraryUnload, LoadedAndUnloadedTwentyTimesLeavesNoThreadAndTheHostRunning) {
    const CycleCase& c = GetParam();
    if (c.backend == Backend::Libusb) {
        usbtest::Bed& bed = usbtest::Bed::Get();  // an empty bus when no unit is plugged
        for (int i = 0; i < c.units; ++i) bed.Plug(i == 0, {.vendorId = kVendorId});
    }
    std::vector<std::string> env = HostEnvironment(c.backend, Setting::Environment);
    env.push_back("VDM_TEST_SDK_PAUSE_MS=20");
    const HostRun run = RunHost({"cycles", "20"}, env);
    ASSERT_EQ(run.exitCode, 0) << "the host " << run.ending << " after " << Lines(run, "round")
                               << " rounds\n"
                               << run.output;
    ASSERT_EQ(run.lines.count("alive"), 1u) << run.output;
    std::istringstream threads(Last(run, "threads"));
    int baseline = -1;
    int final = -2;
    threads >> baseline >> final;
    EXPECT_EQ(final, baseline) << run.output;
    const auto& rounds = run.lines.at("round");
    ASSERT_EQ(rounds.size(), 20u) << run.output;
    for (const std::string& line : rounds) {
        std::istringstream values(line);
        int round = -1;
        int registered = -1;
        int reports = -1;
        int count = -1;
        values >> round >> registered >> reports >> count;
        EXPECT_EQ(registered, 0) << line;
        EXPECT_EQ(reports > 0, c.reported) << "round " << line;
        EXPECT_EQ(count, baseline) << "threads after unload, round " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, ShippedLibraryUnload,
    ::testing::Values(CycleCase{"Simulator", Backend::Simulator, 0, true},
                      CycleCase{"LibusbWithoutScanner", Backend::Libusb, 0, false},
                      CycleCase{"LibusbWithEmulatedUnits", Backend::Libusb, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a capture program on the emulated bus ----

// sdk_host in its session mode: commands written to it, its lines (standard output and error)
// taken as they come. A wait that reaches the test's deadline prints the host's stacks; a host
// that does not end once its input is closed is ended at the deadline, its stacks printed, and a
// host ended by a signal or with an exit code other than 0 fails the test.
class Session {
public:
    explicit Session(const std::vector<std::string>& env) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        pid = SpawnHost({"session"}, env, &actions);
        close(in[0]);
        close(out[1]);
        input = in[1];
        if (pid < 0) {
            close(out[0]);
            ended = true;
            ending = "could not be started";
            return;
        }
        reader = std::thread([this, fd = out[0]] { Read(fd); });
    }
    ~Session() {
        if (input >= 0) close(input);  // the host's session ends
        {
            std::unique_lock guard(lock);
            // After a test that ran to its deadline, a little time of the reserve.
            const auto until = std::max(TestDeadline(), std::chrono::steady_clock::now() + 10s);
            if (!changed.wait_until(guard, until, [&] { return ended; })) {
                guard.unlock();
                const std::string stacks =
                    EndStuckHost(pid, "the host had not ended after its input was closed");
                guard.lock();
                notes += stacks;
                stuck = true;
            }
        }
        if (reader.joinable()) reader.join();
        if (stuck || ending != "exited with 0") {
            ADD_FAILURE() << "the host " << ending << "\n" << Output();
        } else if (::testing::Test::HasFailure()) {
            // What the host said after the failure too: reports that came late tell why.
            std::printf("The host's whole session:\n%s", Output().c_str());
        }
    }

    void Send(const std::string& command) {
        const std::string line = command + "\n";
        ASSERT_EQ(write(input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // The rest of the next line, not taken yet, that starts with `word`; nullopt when the host
    // ends first, or at the deadline (by default the test's).
    std::optional<std::string> Take(const std::string& word,
                                    std::chrono::seconds deadline = kUntilTheDeadline) {
        std::unique_lock guard(lock);
        std::optional<std::string> found;
        const bool seen = changed.wait_until(guard, Until(deadline), [&] {
            found = TakeLocked(word);
            return found || ended;
        });
        if (!seen && deadline == kUntilTheDeadline) NoteStacks(guard, "\"" + word + "\"");
        return found;
    }
    // As Take, while `goOn` (asked at each line and every second) holds.
    template <typename GoOn>
    std::optional<std::string> TakeWhile(const std::string& word, GoOn goOn) {
        std::unique_lock guard(lock);
        for (;;) {
            if (std::optional<std::string> found = TakeLocked(word)) return found;
            if (ended) return std::nullopt;
            if (std::chrono::steady_clock::now() >= TestDeadline()) {
                NoteStacks(guard, "\"" + word + "\"");
                return std::nullopt;
            }
            guard.unlock();
            const bool going = goOn();
            guard.lock();
            if (!going) return std::nullopt;
            changed.wait_until(guard, Until(1s));
        }
    }
    // Waits for the line `word value`: it and every line before it are taken (history, whatever
    // their word). False when the host ends first, or at the test's deadline.
    bool Await(const std::string& word, const std::string& value) {
        const std::string wanted = word + " " + value;
        std::unique_lock guard(lock);
        const bool seen = changed.wait_until(guard, TestDeadline(), [&] {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (taken[i] || lines[i] != wanted) continue;
                for (std::size_t j = 0; j <= i; ++j) taken[j] = true;
                return true;
            }
            return ended;
        });
        if (!seen) NoteStacks(guard, "\"" + wanted + "\"");
        return seen && !ended;
    }
    // Whether the line `word value` has come and is not taken yet.
    bool Has(const std::string& word, const std::string& value) {
        std::lock_guard guard(lock);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!taken[i] && lines[i] == word + " " + value) return true;
        }
        return false;
    }
    std::string Output() {
        std::lock_guard guard(lock);
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        if (ended) all += "[the host " + ending + "]\n";
        return all + notes;
    }

private:
    // The next line not taken yet that starts with `word`, taken now: its rest.
    std::optional<std::string> TakeLocked(const std::string& word) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (taken[i] || lines[i].rfind(word + " ", 0) != 0) continue;
            taken[i] = true;
            return lines[i].substr(word.size() + 1);
        }
        return std::nullopt;
    }

    // At the test's deadline, with the host still there: its stacks go into the output, once.
    void NoteStacks(std::unique_lock<std::mutex>& guard, const std::string& awaited) {
        if (ended || stacksTaken) return;
        stacksTaken = true;
        guard.unlock();
        std::string text = "\n[no " + awaited + " line by the test's deadline, " +
                           std::to_string(SecondsSinceTheStart()) +
                           " s into the test; the host's threads:]\n" + Stacks(pid);
        guard.lock();
        notes += text;
    }

    void Read(int fd) {
        std::string partial;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            partial.append(buffer, static_cast<std::size_t>(n));
            std::lock_guard guard(lock);
            for (auto end = partial.find('\n'); end != std::string::npos;
                 end = partial.find('\n')) {
                lines.push_back(partial.substr(0, end));
                taken.push_back(false);
                partial.erase(0, end + 1);
            }
            changed.notify_all();
        }
        close(fd);
        // The output ends when the host does.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard guard(lock);
        if (!partial.empty()) {
            lines.push_back(partial);
            taken.push_back(false);
        }
        ended = true;
        ending = Ending(status);
        changed.notify_all();
    }

    pid_t pid = -1;
    int input = -1;
    std::thread reader;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<bool> taken;
    bool ended = false;
    std::string ending;
    std::string notes;  // what the test saw beside the lines: a deadline, the host's stacks
    bool stacksTaken = false;
    bool stuck = false;
};

// Units with eyes in front of them, streaming with transfers in flight as a camera does.
std::vector<usbtest::Unit*> streamingUnits;

usbtest::Unit* PlugWithEye(
    bool left, usbtest::PlugOptions::Node node = usbtest::PlugOptions::Node::Answering) {
    usbtest::Unit* unit =
        usbtest::Bed::Get().Plug(left, {.vendorId = kVendorId, .node = node, .eye = true});
    unit->KeepBulkInFlight(16);
    streamingUnits.push_back(unit);
    return unit;
}

// Frames the units have streamed so far, all of them together: the pace of the whole system, as
// the emulation, the library and the host each take their share of a busy machine.
std::uint64_t FramesStreamed() {
    constexpr std::uint64_t kFrameBytes = 512 + 1280 * 720;  // header and pixels
    std::uint64_t bytes = 0;
    for (usbtest::Unit* unit : streamingUnits) bytes += unit->BulkBytes();
    return bytes / kFrameBytes;
}

// Once its first frame is previewed, a capture of both eyes completes within a few more frames of
// the units (0 to 5 of both together, plain or under a sanitizer, quiet or loaded); a busy machine
// makes each frame take longer, not the capture take more of them. So the completion is waited
// for in frames, not seconds: only a capture that sees this many more frames stream by without
// completing has failed. The time is bounded by the test's deadline alone, and a machine too slow
// to stream that many frames by then is named as the cause.
constexpr std::uint64_t kFramesForACapture = 100;

// The rest of a capture of both eyes once it has started: it completes with two sound images,
// and its ISO record. With `tornDown`, a report of the scanner gone (its teardown ends the
// capture) ends the wait instead, and sets it.
void FinishCaptureOfBothEyes(Session& host, bool* tornDown = nullptr) {
    const auto goOn = [&] {
        if (tornDown == nullptr || !host.Has("detected", "0")) return true;
        *tornDown = true;
        return false;
    };
    const std::optional<std::string> preview = host.TakeWhile("preview", goOn);
    if (tornDown != nullptr && *tornDown) return;
    EXPECT_EQ(preview, "0") << host.Output();
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t first = FramesStreamed();
    const std::optional<std::string> complete = host.TakeWhile(
        "complete", [&] { return FramesStreamed() - first < kFramesForACapture && goOn(); });
    if (tornDown != nullptr && *tornDown) return;
    const std::uint64_t frames = FramesStreamed() - first;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(complete) << (frames >= kFramesForACapture
                                  ? "no completion in " + std::to_string(frames) +
                                        " frames of the units"
                                  : "the test's deadline passed " + std::to_string(seconds) +
                                        " s into the capture, after " + std::to_string(frames) +
                                        " frames of the units; a capture is given up to " +
                                        std::to_string(kFramesForACapture) +
                                        ", and a machine that streams fewer by then is too "
                                        "slow for this test")
                          << "\n"
                          << host.Output();
    std::istringstream values(*complete);
    int code = -1;
    int left = 0;
    int right = 0;
    std::string unsound;
    values >> code >> left >> right >> unsound;
    EXPECT_EQ(code, 0) << host.Output();
    EXPECT_GT(left, QUORVEL_BMP_HEADER_LENGTH);
    EXPECT_EQ(right, left);
    EXPECT_EQ(unsound, "") << "the BMP images are not what their headers say";
    host.Send("image " + std::to_string(QUORVEL_IMAGE_ISO_TYPE3));
    const std::optional<std::string> image = host.Take("image");
    ASSERT_TRUE(image) << host.Output();
    std::istringstream record(*image);
    int r = -1;
    record >> r >> left >> right;
    EXPECT_EQ(r, 0) << host.Output();
    EXPECT_GT(left, 0);
    EXPECT_GT(right, 0);
}

// A capture of both eyes that completes with two sound images, and its ISO record.
void CaptureBothEyes(Session& host) {
    host.Send("capture 0 0");
    ASSERT_EQ(host.Take("capture"), "0") << host.Output();
    FinishCaptureOfBothEyes(host);
}

void EndSession(Session& host) {
    host.Send("unload");
    const std::optional<std::string> unload = host.Take("unload");
    ASSERT_TRUE(unload) << host.Output();
    std::istringstream threads(*unload);
    int before = -1;
    int after = -2;
    threads >> before >> after;
    EXPECT_EQ(after, before) << "a thread outlived the library\n" << host.Output();
}

// The shipped library in a capture program of its own on two emulated units: brought up when
// reported, both eyes captured and their images fetched; a unit pulled out mid-capture ends the
// capture with the lost-unit code and is reported gone (the unit left is brought up alone); once
// it is back, both come up and the next capture completes.
TEST(ShippedLibraryOnLibusb, CapturesBothEyesSurvivesAnUnplugMidCaptureAndAReplug) {
    usbtest::Unit* left = PlugWithEye(true);
    usbtest::Unit* right = PlugWithEye(false);
    Session host(HostEnvironment(Backend::Libusb, Setting::Environment));
    host.Send("load");
    ASSERT_EQ(host.Take("load"), "0") << host.Output();
    host.Send("auto");
    host.Send("register");
    EXPECT_EQ(host.Take("register"), "0") << host.Output();
    // Registration reports the scanner, and so may the detection thread's first poll.
    ASSERT_TRUE(host.Await("init", "0 0")) << host.Output();
    ASSERT_NO_FATAL_FAILURE(CaptureBothEyes(host));

    // No eye in front of the units: the capture runs on until the unit goes.
    left->ShowEye(false);
    right->ShowEye(false);
    host.Send("capture 0 0");
    ASSERT_EQ(host.Take("capture"), "0") << host.Output();
    ASSERT_EQ(host.Take("preview"), "0") << host.Output();
    usbtest::Bed::Get().Unplug(left);
    EXPECT_EQ(host.Take("preview"), "-2060") << host.Output();
    EXPECT_TRUE(host.Await("detected", "0")) << host.Output();
    ASSERT_TRUE(host.Await("init", "0 2")) << "the right unit alone\n" << host.Output();

    right->ShowEye(true);
    PlugWithEye(true);
    EXPECT_TRUE(host.Await("detected", "0")) << host.Output();
    ASSERT_TRUE(host.Await("init", "0 0")) << host.Output();
    ASSERT_NO_FATAL_FAILURE(CaptureBothEyes(host));
    EndSession(host);
    EXPECT_FALSE(host.Take("complete", 0s)) << "a completion of the capture the unit ended";
}

// The scanner's lines of `word` among `output`'s lines from line `from` on.
std::vector<std::string> LinesFrom(const std::string& output, std::size_t from,
                                   const std::string& word) {
    std::istringstream lines(output);
    std::vector<std::string> found;
    std::size_t index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        if (index >= from && line.rfind(word + " ", 0) == 0) found.push_back(line);
    }
    return found;
}

std::size_t LineCount(const std::string& output) {
    return static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
}

// Polls the host's output until `done` holds for it; false after the deadline.
template <typename Done>
bool OutputShows(Session& host, Done done, std::chrono::seconds deadline = 60s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done(host.Output())) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct ReplugCase {
    const char* name;
    std::chrono::milliseconds gap;  // the right unit back after the left one
    bool bothOut;                   // else only the right unit is pulled out
};

void PrintTo(const ReplugCase& c, std::ostream* out) {
    *out << c.name;
}

class ShippedLibraryReplug : public ::testing::TestWithParam<ReplugCase> {};

// A replug by hand: the units come back one after the other, the second at once, 300 ms or 1.5 s
// after the first, all within the time a person takes to replug. The program hears the scanner
// gone once and back once, brings it up once, and the capture it sends then is accepted and
// completes: never the report of a half scanner, torn down again when the other unit comes.
TEST_P(ShippedLibraryReplug, IsReportedGoneAndBackOnceAndTheNextCaptureCompletes) {
    const ReplugCase& c = GetParam();
    usbtest::Unit* left = PlugWithEye(true);
    usbtest::Unit* right = PlugWithEye(false);
    Session host(HostEnvironment(Backend::Libusb, Setting::Environment));
    host.Send("load");
    host.Send("auto");
    host.Send("register");
    ASSERT_TRUE(host.Await("init", "0 0")) << host.Output();
    ASSERT_NO_FATAL_FAILURE(CaptureBothEyes(host));
    // Registration and the first poll may both have reported the scanner: the program has brought
    // it up for each before the replug.
    ASSERT_TRUE(OutputShows(host, [](const std::string& out) {
        return LinesFrom(out, 0, "init").size() == LinesFrom(out, 0, "detected").size();
    })) << host.Output();

    const std::size_t from = LineCount(host.Output());
    usbtest::Bed::Get().Unplug(right);
    if (c.bothOut) usbtest::Bed::Get().Unplug(left);
    if (c.bothOut) PlugWithEye(true);
    // The person's hand between the two units.
    std::this_thread::sleep_for(c.gap);
    PlugWithEye(false);
    ASSERT_TRUE(OutputShows(host, [from](const std::string& out) {
        return !LinesFrom(out, from, "init").empty();
    })) << host.Output();
    EXPECT_EQ(LinesFrom(host.Output(), from, "init")[0], "init 0 0") << host.Output();
    host.Send("capture 0 0");
    ASSERT_EQ(host.Take("capture"), "0") << "refused for the replug\n" << host.Output();
    ASSERT_NO_FATAL_FAILURE(FinishCaptureOfBothEyes(host));
    const std::string output = host.Output();
    EXPECT_EQ(LinesFrom(output, from, "detected"),
              (std::vector<std::string>{"detected 0", "detected 1"}))
        << output;
    EXPECT_EQ(LinesFrom(output, from, "init").size(), 1u) << output;
    EndSession(host);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, ShippedLibraryReplug,
    ::testing::Values(ReplugCase{"OneUnitAtOnce", std::chrono::milliseconds(0), false},
                      ReplugCase{"BothUnitsAtOnce", std::chrono::milliseconds(0), true},
                      ReplugCase{"SecondUnit300msLater", std::chrono::milliseconds(300), true},
                      ReplugCase{"SecondUnit1500msLater", std::chrono::milliseconds(1500), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit that halts its bulk endpoint once, and one whose interface another program holds, are
// no unplug: the halt is cleared and the capture completes; the held interface fails the start
// with the claim's code, and the capture completes once the program lets go. Neither is reported
// as the scanner gone (nor, therefore, back).
TEST(ShippedLibraryOnLibusb, AHaltedEndpointOrAHeldInterfaceIsNoRemoval) {
    usbtest::Unit* left = PlugWithEye(true);
    usbtest::Unit* right = PlugWithEye(false);
    Session host(HostEnvironment(Backend::Libusb, Setting::Environment));
    host.Send("load");
    host.Send("auto");
    host.Send("register");
    ASSERT_TRUE(host.Await("init", "0 0")) << host.Output();

    // Held before the library claims it for its first capture.
    right->HoldInterfaceElsewhere(true);
    host.Send("capture 0 0");
    EXPECT_EQ(host.Take("capture"), "-19") << host.Output();
    right->HoldInterfaceElsewhere(false);

    left->StallBulkIn(1);
    ASSERT_NO_FATAL_FAILURE(CaptureBothEyes(host));
    EXPECT_EQ(left->ClearHalts(), 1);
    EndSession(host);
    while (const std::optional<std::string> report = host.Take("detected", 0s)) {
        EXPECT_NE(*report, "0") << "a removal without an unplug\n" << host.Output();
    }
    while (const std::optional<std::string> preview = host.Take("preview", 0s)) {
        EXPECT_EQ(*preview, "0") << "a lost unit reported\n" << host.Output();
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSanitizerSlowdown = 3;
#else
constexpr double kSanitizerSlowdown = 1;
#endif

// A teardown of a running capture whose units never give their cancelled transfers back (a faulty
// controller) takes at most 2 s longer than the same teardown whose cancelled transfers come back
// at once, with many transfers of both units in flight: Quorvel_Enroll_UninitDevice, measured
// from the program's command to its answer.
TEST(ShippedLibraryOnLibusb, AnUninitDuringACaptureWhoseTransfersNeverComeBackIsBounded) {
    usbtest::Unit* units[] = {PlugWithEye(true), PlugWithEye(false)};
    std::vector<std::string> env = HostEnvironment(Backend::Libusb, Setting::Environment);
#if defined(__SANITIZE_ADDRESS__)
    // libusb keeps its own record of the URBs of a transfer it never reaps, freed only by the
    // completion that never comes, and it goes with the library: not a leak of ours (the
    // library's own transfers and buffers are freed once the unit's handle is closed).
    std::string asan = "ASAN_OPTIONS=";
    for (const std::string& entry : env)
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) asan = entry + ":";
    env = Environment(env, {}, {asan + "detect_leaks=0"});
#endif
    Session host(env);
    host.Send("load");
    ASSERT_EQ(host.Take("load"), "0") << host.Output();
    // Takes the capture as far as every transfer being in flight, then tears it down; how long
    // the teardown took.
    const auto round = [&](bool neverBack, std::chrono::seconds deadline) {
        for (usbtest::Unit* unit : units) {
            unit->HoldBulk(false);
            unit->KeepDiscarded(false);
            unit->ShowEye(false);  // the capture runs on until it is torn down
        }
        host.Send("init");
        EXPECT_EQ(host.Take("init"), "0 0") << host.Output();
        host.Send("capture 0 0");
        EXPECT_EQ(host.Take("capture"), "0") << host.Output();
        EXPECT_EQ(host.Take("preview"), "0") << host.Output();  // streaming
        for (usbtest::Unit* unit : units) {
            unit->HoldBulk(true);
            unit->KeepDiscarded(neverBack);
        }
        // Many transfers of each unit in flight: all 64 where the frame threads keep up; on a slow
        // machine the streaming thread may be waiting for room in the frame queue, and a bulk
        // queue held for about 15 s ends the capture as failed transfers. 16 are enough to show
        // a wait per transfer (16 x 3.5 s), far past the bound.
        for (usbtest::Unit* unit : units) {
            EXPECT_TRUE(vdmtest::WaitUntil([&] { return unit->InFlight() >= 16; }, 30s))
                << unit->InFlight() << "\n"
                << host.Output();
        }
        const auto start = std::chrono::steady_clock::now();
        host.Send("uninit");
        const std::optional<std::string> answer = host.Take("uninit", deadline);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_EQ(answer, "0") << "no answer in " << deadline.count() << " s\n" << host.Output();
        return took;
    };
    const std::chrono::milliseconds quick = round(false, 120s);
    ASSERT_FALSE(::testing::Test::HasFailure());
    // 2 s more, and room for a loaded machine.
    double load = 0;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    const double perCore = load / std::max(1u, std::thread::hardware_concurrency());
    const auto margin = std::chrono::milliseconds(
        static_cast<int>(1000 * std::clamp(perCore, 1.0, 8.0) * kSanitizerSlowdown));
    // A stop is seen at the top of a streaming pass, which waits up to 1.5 s for each unit: where
    // the pass stands when it comes moves either teardown by up to 3 s.
    const auto bound = std::chrono::ceil<std::chrono::seconds>(quick + 2s + 3s + margin);
    const std::chrono::milliseconds never = round(true, bound);
    std::printf(
        "uninit during a capture: cancelled transfers back at once %lld ms, never %lld ms\n",
        static_cast<long long>(quick.count()), static_cast<long long>(never.count()));
    EndSession(host);
}

struct LateNodeCase {
    const char* name;
    usbtest::PlugOptions::Node node;
    bool firstBringUpFails;  // else it brings up the right unit alone
};

void PrintTo(const LateNodeCase& c, std::ostream* out) {
    *out << c.name;
}

class ShippedLibraryLateNode : public ::testing::TestWithParam<LateNodeCase> {};

// A unit whose node answers only some time after sysfs shows it (udev not done with it yet): a
// node that is missing keeps the unit absent until it is there; one that is there but answers
// nothing makes the bring-up fail, and the library reports the scanner again until a bring-up
// succeeds. Either way both units come up and a capture completes.
TEST_P(ShippedLibraryLateNode, TheUnitIsBroughtUpOnceItsNodeAnswers) {
    const LateNodeCase& c = GetParam();
    usbtest::Unit* left = PlugWithEye(true, c.node);
    PlugWithEye(false);
    Session host(HostEnvironment(Backend::Libusb, Setting::Environment));
    host.Send("load");
    host.Send("auto");
    host.Send("register");
    const std::optional<std::string> first = host.Take("init");
    ASSERT_TRUE(first) << host.Output();
    if (c.firstBringUpFails) {
        EXPECT_NE(first->rfind("0 ", 0), 0u) << host.Output();
    } else {
        EXPECT_EQ(*first, "0 2") << host.Output();
    }
    usbtest::Bed::Get().Answer(left);
    // A unit that appears is the scanner gone (torn down) and back; a retried bring-up is not.
    if (!c.firstBringUpFails) {
        EXPECT_TRUE(host.Await("detected", "0")) << host.Output();
    }
    ASSERT_TRUE(host.Await("init", "0 0")) << host.Output();
    ASSERT_NO_FATAL_FAILURE(CaptureBothEyes(host));
    EndSession(host);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, ShippedLibraryLateNode,
    ::testing::Values(LateNodeCase{"Missing", usbtest::PlugOptions::Node::Missing, false},
                      LateNodeCase{"Mute", usbtest::PlugOptions::Node::Mute, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
