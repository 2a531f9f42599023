/*
 * Implements three process-wide loggers, one per module, each with its own file-name prefix,
 * file-stamp format and starting level. A public writer such as Error or Debug passes its tag and
 * minimum level to Write. Write drops the line if the current level is lower or the mode is
 * neither file nor console, and otherwise hands it to WriteToFile or WriteToConsole. Both of those
 * take the recursive lock and call GetTimeStamp, which reads the clock once and refreshes
 * fileStamp. WriteToFile then rebuilds filePath and reopens the file for append, so a new minute
 * or day starts a new file. WriteRaw skips the stamp and the reopen, and DestroyInstance only
 * resets an instance to its profile.
 */
#include "FileLogger.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <new>

namespace {

// Log lines end in LF on this platform; one constant so the choice is made in one place.
constexpr const char* kLineEnd = "\n";

// Native and Comm stamps run down to the minute and start at level 1; the Service stamp stops at
// the day and starts at level 0, so its files change only at midnight.
constexpr LoggerProfile kNativeProfile{"Native_", "%04d-%02d-%02d-%02d-%02d", 1};
constexpr LoggerProfile kCommProfile{"Comm_", "%04d-%02d-%02d-%02d-%02d", 1};
constexpr LoggerProfile kServiceProfile{"TorvanVDM_", "%04d-%02d-%02d", 0};

// Fresh default clock, used at construction, on reset and when SetClock receives an empty
// function.
FileLogger::Clock SystemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

FileLogger& Slot(LoggerModule module) {
    // Built in static storage and never destroyed: threads of the module may still log while the
    // process exits, and a library unloaded early leaves no heap block of its own behind.
    alignas(FileLogger) static unsigned char storage[3][sizeof(FileLogger)];
    // Function-local statics are initialised once even under concurrent first calls, and the first
    // call for any module builds all three instances.
    static FileLogger* const native = new (storage[0]) FileLogger(kNativeProfile);
    static FileLogger* const comm = new (storage[1]) FileLogger(kCommProfile);
    static FileLogger* const service = new (storage[2]) FileLogger(kServiceProfile);
    switch (module) {
        case LoggerModule::Native:
            return *native;
        case LoggerModule::Comm:
            return *comm;
        case LoggerModule::Service:
            // Service, and any value outside the enum, falls through to the service instance.
            break;
    }
    return *service;
}

}  // namespace

// Measures the result with a first vsnprintf on a null buffer, then formats into a string of that
// size.
std::string StringPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass consumes its va_list, so it works on a copy and leaves args intact for
    // the real pass.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    // A zero or negative count, from an empty result or an encoding error, returns an empty
    // string.
    if (needed > 0) {
        // One more byte for the terminating NUL that vsnprintf always writes; the next resize
        // drops it again.
        out.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return out;
}

FileLogger::FileLogger(const LoggerProfile& profileIn)
    : level(profileIn.initialLevel), profile(profileIn), clock(SystemClock()) {}

FileLogger::~FileLogger() {
    std::lock_guard guard(lock);
    if (file.is_open()) file.close();
}

FileLogger* FileLogger::GetInstance(LoggerModule module) {
    return &Slot(module);
}

void FileLogger::DestroyInstance(LoggerModule module) {
    Slot(module).ResetToProfile();
}

// Done under the lock so a writer in another thread never sees a half-reset instance; clear() also
// drops error flags left on the stream.
void FileLogger::ResetToProfile() {
    std::lock_guard guard(lock);
    if (file.is_open()) file.close();
    file.clear();
    filePath.clear();
    directory.clear();
    fileStamp.clear();
    level.store(profile.initialLevel);
    mode.store(kFileMode);
    clock = SystemClock();
}

void FileLogger::SetClock(Clock newClock) {
    std::lock_guard guard(lock);
    // An empty function would throw when called, so it is replaced by the system clock.
    clock = newClock ? std::move(newClock) : SystemClock();
}

void FileLogger::SetDirectory(const char* path) {
    std::lock_guard guard(lock);
    if (path == nullptr) {
        directory.clear();
        return;
    }
    std::string dir = path;
    // One separator, however many the caller already added.
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::error_code ignored;
    // Creation errors are ignored; a directory that cannot be made only shows when the log file
    // fails to open.
    if (!dir.empty()) std::filesystem::create_directories(dir, ignored);
    // An empty directory leaves filePath relative, so files land in the current working directory.
    directory = dir.empty() || dir == "/" ? dir : dir + "/";
}

std::string FileLogger::GetDirectory() {
    std::lock_guard guard(lock);
    return directory;
}

std::string FileLogger::GetFilePath() {
    std::lock_guard guard(lock);
    return filePath;
}

std::string FileLogger::GetTimeStamp() {
    // fileStamp is only ever changed under the lock, also when a caller asks for a stamp directly.
    std::lock_guard guard(lock);
    // One clock read feeds both stamps, so the file name and the line stamp always belong to the
    // same instant.
    const auto now = clock();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    // The Service format uses only the first three values; printf ignores the remaining arguments.
    fileStamp = StringPrintf(profile.fileStampFormat, local.tm_year + 1900, local.tm_mon + 1,
                             local.tm_mday, local.tm_hour, local.tm_min);
    return StringPrintf("%02d-%02d-%04d %02d:%02d:%02d.%03d", local.tm_mday, local.tm_mon + 1,
                        local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<int>(millis.count()));
}

void FileLogger::WriteToFile(const std::string& line) {
    std::lock_guard guard(lock);
    // Taken before filePath is built, because this call is what brings fileStamp up to the current
    // minute or day.
    const std::string stamp = GetTimeStamp();
    filePath = directory + profile.prefix + fileStamp + ".log";
    if (file.is_open()) file.close();
    file.clear();
    // Reopened for every line so a stamp change moves writing to the new file without any extra
    // bookkeeping.
    file.open(filePath, std::ios::out | std::ios::app);
    // No separator between stamp and line here, unlike the console, which puts two blanks after
    // the stamp.
    file << stamp << line << kLineEnd;
    file.flush();
}

void FileLogger::WriteToConsole(const std::string& line) {
    std::lock_guard guard(lock);
    const std::string stamp = GetTimeStamp();
    std::cout << stamp << "  " << line << kLineEnd;
    std::cout.flush();
}

void FileLogger::Write(int minimumLevel, const char* tag, std::string_view text) {
    // Example: Debug needs 5, so at level 4 the line is dropped before any lock is taken.
    if (level.load() < minimumLevel) return;
    const int currentMode = mode.load();
    // Any other mode value, such as one passed to SetMode, silently discards the line.
    if (currentMode != kFileMode && currentMode != kConsoleMode) return;
    std::string line = tag;
    line += text;
    if (currentMode == kFileMode)
        WriteToFile(line);
    else
        WriteToConsole(line);
}

void FileLogger::WriteRaw(const char* text) {
    WriteRawText(text != nullptr ? std::string_view(text) : std::string_view());
}

void FileLogger::WriteRawText(std::string_view body) {
    // Raw lines share the threshold 3, between Info and Trace, and get neither stamp nor tag.
    if (level.load() < 3) return;
    const int currentMode = mode.load();
    std::lock_guard guard(lock);
    if (currentMode == kFileMode) {
        // Raw lines go to the file as it is open now; with none open the line is lost.
        if (!file.is_open()) return;
        file << body << kLineEnd;
        file.flush();
    } else if (currentMode == kConsoleMode) {
        std::cout << body << kLineEnd;
        std::cout.flush();
    }
}

// Generates the three overloads of one writer: a null C string counts as empty text, and a
// std::string goes through string_view whole, embedded NULs included.
#define VDM_LOGGER_WRITER(Name, minimum, tag)                                               \
    void FileLogger::Name(const char* text) {                                               \
        Write(minimum, tag, text != nullptr ? std::string_view(text) : std::string_view()); \
    }                                                                                       \
    void FileLogger::Name(const std::string& text) {                                        \
        Write(minimum, tag, text);                                                          \
    }                                                                                       \
    void FileLogger::Name(const std::stringstream& text) {                                  \
        Name(text.str());                                                                   \
    }

// Minimum levels: Error 1, Info 2, Trace 4, Debug 5; level 0 leaves only Alarm and Log.
VDM_LOGGER_WRITER(Error, 1, "[ERROR]: ")
VDM_LOGGER_WRITER(Info, 2, "[INFO]: ")
VDM_LOGGER_WRITER(Trace, 4, "[TRACE]: ")
VDM_LOGGER_WRITER(Debug, 5, "[DEBUG]: ")
// Alarm and Log are written at every level.
VDM_LOGGER_WRITER(Alarm, std::numeric_limits<int>::min(), "[ALARM]: ")
VDM_LOGGER_WRITER(Log, std::numeric_limits<int>::min(), "")

#undef VDM_LOGGER_WRITER

void FileLogger::WriteRaw(const std::string& text) {
    WriteRawText(text);
}
void FileLogger::WriteRaw(const std::stringstream& text) {
    WriteRaw(text.str());
}
