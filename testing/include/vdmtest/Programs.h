#pragma once
// The project's programs in a test: started beside it, run to their end, or run with what they
// print captured.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vdmtest {

namespace fs = std::filesystem;

// Where the build puts its programs (sc, dm_peer, VDMService, ...).
fs::path ProgramDir();

// Starts a program (args[0] is its path); its standard output goes to `output` when given.
pid_t StartProgram(std::vector<std::string> args, const fs::path& output = {});

// Runs a program to its end; its exit code (-1 if it did not end normally).
int RunProgram(std::vector<std::string> args, const fs::path& output = {});

// The sc program with `args`: its exit code and everything it printed.
struct ScRun {
    int exitCode;
    std::string output;
};
ScRun Sc(const std::vector<std::string>& args);

}  // namespace vdmtest
