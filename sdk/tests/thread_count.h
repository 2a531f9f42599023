#pragma once
// The process's thread count, for tests that check no thread outlives what started it.

#include <dirent.h>

#include <thread>

namespace sdktest {

// Threads of the process. A sanitizer's runtime may start its own helper with the first thread,
// so one thread is started and joined before anything is counted.
inline int ThreadCount() {
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

}  // namespace sdktest
