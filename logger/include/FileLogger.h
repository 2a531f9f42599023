#pragma once
// The one logging class of the system. Each module (service, SDK native layer, communication
// library) keeps its own process-wide instance; a line is time-stamped, filtered by level and
// appended to "<directory><prefix><file stamp>.log", reopened for every line so that the file
// follows the clock.

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

struct LoggerProfile {
    const char* prefix;
    // A printf format over year, month, day[, hour, minute].
    const char* fileStampFormat;
    int initialLevel;
};

enum class LoggerModule { Native, Comm, Service };

class FileLogger {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit FileLogger(const LoggerProfile& profile);
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;
    ~FileLogger();

    // The module's instance, created on first use with the module's initial settings.
    static FileLogger* GetInstance(LoggerModule module);
    // Back to the initial settings. The instance is reset in place rather than freed, so a
    // thread that still holds the pointer keeps logging into a valid object.
    static void DestroyInstance(LoggerModule module);

    void Error(const char* text);
    void Error(const std::string& text);
    void Error(const std::stringstream& text);
    void Alarm(const char* text);
    void Alarm(const std::string& text);
    void Alarm(const std::stringstream& text);
    void Log(const char* text);
    void Log(const std::string& text);
    void Log(const std::stringstream& text);
    void Info(const char* text);
    void Info(const std::string& text);
    void Info(const std::stringstream& text);
    void Trace(const char* text);
    void Trace(const std::string& text);
    void Trace(const std::stringstream& text);
    void Debug(const char* text);
    void Debug(const std::string& text);
    void Debug(const std::stringstream& text);
    void WriteRaw(const char* text);
    void WriteRaw(const std::string& text);
    void WriteRaw(const std::stringstream& text);

    void SetLevel(int value) { level.store(value); }
    void EnableAllLevels() { level.store(6); }
    void Disable() { level.store(0); }
    int GetLevel() const { return level.load(); }
    void SetMode(int value) { mode.store(value); }
    void SetConsoleMode() { mode.store(kConsoleMode); }
    void SetFileMode() { mode.store(kFileMode); }
    int GetMode() const { return mode.load(); }
    // Null clears the directory; otherwise the directory is created and stored with one '/'.
    void SetDirectory(const char* path);
    std::string GetDirectory();
    std::string GetFilePath();

    void Lock() { lock.lock(); }
    void Unlock() { lock.unlock(); }

    // The line stamp "dd-mm-yyyy hh:mm:ss.mmm"; refreshes fileStamp as a side effect.
    std::string GetTimeStamp();
    void WriteToFile(const std::string& line);
    void WriteToConsole(const std::string& line);

    // Test seam: the source of the current time.
    void SetClock(Clock clock);

    static constexpr int kConsoleMode = 2;
    static constexpr int kFileMode = 3;

private:
    void Write(int minimumLevel, const char* tag, std::string_view text);
    void WriteRawText(std::string_view text);
    void ResetToProfile();

    std::ofstream file;
    std::string filePath;
    std::string directory;
    std::string fileStamp;
    std::recursive_mutex lock;  // re-entrant: a caller holding Lock() may still log
    std::atomic<int> level;
    std::atomic<int> mode{kFileMode};
    const LoggerProfile profile;
    Clock clock;
};

// printf-style formatting into a string, for the callers' "%s - Line# [%d] - " texts.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
