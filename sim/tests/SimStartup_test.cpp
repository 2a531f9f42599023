// A process picks up the simulator's settings file from the environment and serves the
// control socket named there; simctl talks to it. Alone in its binary: the scanner is created
// once per process, on first use.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "SimScanner.h"
#include "vdmtest/TempFiles.h"

namespace {

// Runs `command` through the shell with popen and returns everything it wrote to standard output.
// A nonzero pclose status is appended as "[exit N]", where N is the raw wait status rather than
// the exit code: a command that exits with 2 usually gives "[exit 512]".
std::string Shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // When popen fails, the result is "" with no exit marker.
    if (!pipe) return output;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe)) output += buffer;
    const int status = ::pclose(pipe);
    return output + (status == 0 ? "" : "[exit " + std::to_string(status) + "]");
}

TEST(SimStartup, SettingsFileAndControlSocket) {
    const vdmtest::TempDir temp("sim_startup");
    const std::filesystem::path& dir = temp.Path();
    const std::string socket = (dir / "control.sock").string();
    {
        std::ofstream settings(dir / "sim.conf");
        settings << "# test settings\n"
                 << "left.present = 0\n"
                 << "right.name = KALDROR-TGT\n"
                 << "right.problem_code = 0\n"
                 << "fps = 25\n"
                 << "time_scale = 0.5\n"
                 << "control_socket = " << socket << "\n";
    }
    // This must come before the first sim::Scanner::Get, since the settings are taken when the
    // scanner is made.
    const vdmtest::ScopedEnv settingsFile("VDM_SIM_SETTINGS", (dir / "sim.conf").string());
    sim::Scanner& scanner = sim::Scanner::Get();
    EXPECT_FALSE(scanner.IsAttached(sim::Side::Left));
    EXPECT_EQ(scanner.Identity(sim::Side::Right).driverName, "KALDROR-TGT");
    EXPECT_EQ(scanner.FrameRate(), 25);
    EXPECT_EQ(scanner.TimeScale(), 0.5);

    // SIMCTL_PATH comes from the build; the trailing space lets each subcommand be appended
    // directly.
    std::string simctl = SIMCTL_PATH;
    simctl.append(" --socket ").append(socket).append(" ");
    EXPECT_EQ(Shell(simctl + "plug left"), "ok\n");
    // The state is checked as soon as simctl replies, with no wait, so the change must already be
    // in place when "ok" comes back.
    EXPECT_TRUE(scanner.IsAttached(sim::Side::Left));
    EXPECT_EQ(Shell(simctl + "unplug right"), "ok\n");
    EXPECT_FALSE(scanner.IsAttached(sim::Side::Right));
    EXPECT_EQ(Shell(simctl + "stall left on"), "ok\n");
    EXPECT_EQ(Shell(simctl + "set fps 0"), "ok\n");
    EXPECT_EQ(scanner.FrameRate(), 0);
    // rfind at position 0 tests only that the reply starts with "ok fps 0".
    EXPECT_EQ(Shell(simctl + "status").rfind("ok fps 0", 0), 0u);
    EXPECT_NE(Shell(simctl + "unplug middle").find("error bad side"), std::string::npos);
    // No subcommand is given and stderr is discarded; the failure shows only through the "[exit"
    // marker that Shell adds.
    EXPECT_NE(Shell(simctl + " 2>/dev/null").find("[exit"), std::string::npos);  // usage
}

}  // namespace
