#pragma once
// The configurator application: one copy per machine, one modal dialog.

#include <string>

// The machine-wide single-instance lock stands for the global mutex of this name.
inline constexpr const char* kInstanceMutexName = "Global\\Torvan-KALDRO-VDM";

class CTunmarkApp {
public:
    // `lockDirectory` holds the lock file; every user of the machine must share it.
    explicit CTunmarkApp(std::string lockDirectory = DefaultLockDirectory());
    ~CTunmarkApp();
    CTunmarkApp(const CTunmarkApp&) = delete;
    CTunmarkApp& operator=(const CTunmarkApp&) = delete;

    // Always false: the program ends when the dialog closes, or at once when another copy runs.
    bool InitInstance();
    int ExitInstance();

    static std::string DefaultLockDirectory();
    // The lock file: the mutex name made a file name, in the lock directory.
    std::string InstanceLockPath() const;

    int instanceMutex = -1;  // descriptor of the locked lock file, -1 when none

private:
    std::string lockDirectory;
};
