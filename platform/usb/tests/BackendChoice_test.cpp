// How a process comes to its USB backend: each case runs usb_backend_choice in a process of its
// own (the choice is made once per process), with only the case's settings in its environment.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The settings the choice reads; every case starts without them.
constexpr const char* kChoiceVariables[] = {"VDM_USB_BACKEND", "VDM_SIM_SETTINGS",
                                            "VDM_SIM_SOCKET"};

std::vector<std::string> CaseEnvironment(const std::vector<std::string>& settings) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool choice = false;
        for (const char* name : kChoiceVariables) {
            choice = choice || text.rfind(std::string(name) + "=", 0) == 0;
        }
        if (!choice) env.push_back(text);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

// Runs `program args...` and returns what it printed, or a text that says why there is none.
std::string Output(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return "no pipe";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return std::string("not started: ") + std::strerror(spawned);
    }
    std::string printed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            kill(pid, SIGKILL);
            printed = "no answer within the deadline";
            break;
        }
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        printed.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) printed += " (failed)";
    return printed;
}

enum class Simulator {
    Found,      // beside the program, as the installed simulator sits beside the SDK
    InProcess,  // loaded by the program before the choice, from a folder it would not look in
    Missing,    // nowhere the program looks
};

struct Case {
    const char* what;
    std::vector<std::string> settings;
    Simulator simulator;
    const char* expected;  // the backend's name and whether the simulator's library got loaded
};

TEST(BackendChoice, FollowsTheSettingsInEveryCase) {
    // Copies of the program: one with the simulator's library beside it, and one in a folder of
    // its own with no library folder next to it, so the simulator is nowhere it looks. (Not the
    // build tree's lib/: under AddressSanitizer dlopen does not search the program's run path.)
    const fs::path top = fs::temp_directory_path();
    const fs::path found = top / "found" / "usb_backend_choice";
    const fs::path alone = top / "alone" / "bin" / "usb_backend_choice";
    for (const fs::path& copy : {found, alone}) {
        fs::create_directories(copy.parent_path());
        fs::copy_file(USB_BACKEND_CHOICE, copy, fs::copy_options::overwrite_existing);
    }
    fs::copy_file(SIM_LIBRARY, found.parent_path() / fs::path(SIM_LIBRARY).filename(),
                  fs::copy_options::overwrite_existing);

    const std::vector<Case> cases = {
        {"nothing set", {}, Simulator::Found, "libusb 0"},
        {"libusb forced", {"VDM_USB_BACKEND=libusb"}, Simulator::Found, "libusb 0"},
        {"libusb forced over everything that asks for the simulator",
         {"VDM_USB_BACKEND=libusb", "VDM_SIM_SETTINGS=/x/sim.conf", "VDM_SIM_SOCKET=/x/sim.sock"},
         Simulator::InProcess,
         "libusb 1"},
        {"simulator forced", {"VDM_USB_BACKEND=sim"}, Simulator::Found, "sim 1"},
        {"simulator settings", {"VDM_SIM_SETTINGS=/x/sim.conf"}, Simulator::Found, "sim 1"},
        {"simulator socket", {"VDM_SIM_SOCKET=/x/sim.sock"}, Simulator::Found, "sim 1"},
        {"simulator already in the process", {}, Simulator::InProcess, "sim 1"},
        {"empty values ask for nothing",
         {"VDM_USB_BACKEND=", "VDM_SIM_SETTINGS=", "VDM_SIM_SOCKET="},
         Simulator::Found,
         "libusb 0"},
        {"an unknown name leaves the choice to the rest",
         {"VDM_USB_BACKEND=hid"},
         Simulator::Found,
         "libusb 0"},
        {"an unknown name, simulator socket",
         {"VDM_USB_BACKEND=hid", "VDM_SIM_SOCKET=/x/sim.sock"},
         Simulator::Found,
         "sim 1"},
        {"simulator forced but missing", {"VDM_USB_BACKEND=sim"}, Simulator::Missing, "none 0"},
        {"simulator settings but missing",
         {"VDM_SIM_SETTINGS=/x/sim.conf"},
         Simulator::Missing,
         "none 0"},
        {"nothing set, simulator missing", {}, Simulator::Missing, "libusb 0"},
    };
    const std::string simLibrary = SIM_LIBRARY;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path program = c.simulator == Simulator::Found ? found : alone;
        std::vector<std::string> args;
        if (c.simulator == Simulator::InProcess) args.push_back(simLibrary);
        EXPECT_EQ(Output(program.string(), args, CaseEnvironment(c.settings)),
                  std::string(c.expected) + "\n");
    }
}

}  // namespace
