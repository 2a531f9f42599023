#pragma once
// Shared by the dispatcher and the control side: where things live, and the status file, which
// is written from places where only async-signal-safe calls are allowed (a forked child).

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "Scm.h"

namespace scm::detail {

struct Paths {
    std::string root;
    std::string servicesDir;
    std::string config;
    std::string lock;
    std::string status;
    std::string statusTemp;  // per writer process, see StatusTempPath
    std::string history;
    std::string control;
    std::string output;
};
Paths PathsFor(const std::string& name);
// A temporary name unique to the writing process, so that concurrent writers never share one.
std::string StatusTempPath(const Paths& paths, int pid);

// Creates the root (and its services folder) private to the user when missing. False when the
// root cannot be made, or is not a directory of this user (a planted link in /tmp, say).
bool EnsureRoot(const Paths& paths);

// True for names that are safe as one path component.
bool ValidServiceName(const std::string& name);

// The control socket's address: the path when it fits sun_path, else an abstract name derived
// from the path.
socklen_t ControlAddress(const std::string& path, sockaddr_un& address);

struct StatusRecord {
    SERVICE_STATUS status;
    int pid = 0;
    uint64_t startTime = 0;  // the process's start time in clock ticks, against pid reuse
};

// Async-signal-safe: formats into buf (at least 256 bytes), returns the length.
size_t FormatStatus(const StatusRecord& record, char* buf, size_t size);
// Async-signal-safe: writes temp, then renames it over path. False on failure.
bool WriteStatusFile(const char* path, const char* tempPath, const StatusRecord& record);
// Async-signal-safe: the start time of a process from /proc, 0 when it is gone.
uint64_t ProcessStartTime(int pid);
// False when the process is gone, a zombie, or another process now carries its pid.
bool ProcessAlive(int pid, uint64_t startTime);

bool ReadStatusFile(const std::string& path, StatusRecord& record);
bool AppendHistory(const std::string& path, const SERVICE_STATUS& status);
bool ParseStatus(const std::string& text, StatusRecord& record);

// Control message and reply on the socket.
struct ControlReply {
    uint32_t error;
    SERVICE_STATUS status;
};

}  // namespace scm::detail
