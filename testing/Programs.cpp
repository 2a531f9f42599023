/*
 * Starts project programs with fork and execv, optionally sending stdout to a file, or waits for
 * their exit code. It also runs sc through the shell, capturing stdout and stderr together.
 */
#include "vdmtest/Programs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace vdmtest {

fs::path ProgramDir() {
    return VDM_TEST_PROGRAM_DIR;
}

pid_t StartProgram(std::vector<std::string> args, const fs::path& output) {
    // If fork fails, the caller gets -1.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // In the child, 126 means the output file could not be opened and 127 means execv failed;
        // RunProgram reports both as ordinary exit codes.
        if (!output.empty() && std::freopen(output.c_str(), "w", stdout) == nullptr) ::_exit(126);
        std::vector<char*> argv;
        // The argv pointers point into args' buffers, which stay alive until execv replaces the
        // child.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

int RunProgram(std::vector<std::string> args, const fs::path& output) {
    const pid_t pid = StartProgram(std::move(args), output);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ScRun Sc(const std::vector<std::string>& args) {
    std::string command = (ProgramDir() / "sc").string();
    for (const auto& a : args) command += " '" + a + "'";
    // stderr is merged into the captured output.
    command += " 2>&1";
    ScRun run{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    const int status = ::pclose(pipe);
    // A run ended by a signal gives -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace vdmtest
