/*
 * Exercises the module loggers against a temporary directory. The fixture takes the Native
 * instance, pins its clock to a fixed instant through SetClock and points it at a fresh logs
 * folder. TearDown resets all three module instances because they outlive each test. Tests read
 * the written files back as lines or raw bytes and compare exact stamp, tag and text. They also
 * cover the file names produced by minute and day stamps, directory handling, reset, raw lines,
 * console output and concurrent writers, and StringPrintf is checked on its own.
 */
#include "FileLogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "vdmtest/TempFiles.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<fs::path> LogFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    if (!fs::exists(dir)) return files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".log") files.push_back(entry.path());
    // Directory iteration order is unspecified, so the list is sorted before tests compare it.
    std::sort(files.begin(), files.end());
    return files;
}

// 2026-12-15 02:09:53.123 local time.
system_clock::time_point FixedTime(int day = 15, int hour = 2, int minute = 9) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    // tm_mon counts from zero, so 11 is the twelfth month.
    tm.tm_mon = 11;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 53;
    // A value of -1 lets mktime pick daylight saving, so localtime_r in the logger gives back the
    // same wall time.
    tm.tm_isdst = -1;
    // The extra 123 milliseconds makes the ".123" part of every expected stamp.
    return system_clock::from_time_t(std::mktime(&tm)) + milliseconds(123);
}

class FileLoggerTest : public ::testing::Test {
protected:
    // The clock lambda reads the member now, so a test moves time just by assigning to now.
    void SetUp() override {
        now = FixedTime();
        logger = FileLogger::GetInstance(LoggerModule::Native);
        logger->SetClock([this] { return now; });
        logger->SetDirectory(dir.c_str());
    }
    void TearDown() override {
        // The instances are process-wide; without this reset a level, mode or clock set in one
        // test would leak into the next.
        FileLogger::DestroyInstance(LoggerModule::Native);
        FileLogger::DestroyInstance(LoggerModule::Comm);
        FileLogger::DestroyInstance(LoggerModule::Service);
    }

    vdmtest::TempDir temp{"logger"};
    fs::path dir = temp.Path() / "logs";
    system_clock::time_point now;
    FileLogger* logger = nullptr;
};

TEST_F(FileLoggerTest, LevelDecidesWhichWritersWrite) {
    // Writers in order: Error, Info, WriteRaw, Trace, Debug, Alarm, Log.
    const std::vector<std::pair<int, std::string>> table = {
        {0, "0000011"}, {1, "1000011"}, {2, "1100011"}, {3, "1110011"},
        {4, "1111011"}, {5, "1111111"}, {6, "1111111"},
    };
    for (const auto& [level, expected] : table) {
        // The reset also restores the system clock and clears the directory, so both are set again
        // for every row of the table.
        FileLogger::DestroyInstance(LoggerModule::Native);
        logger->SetClock([this] { return now; });
        logger->SetDirectory(dir.c_str());
        fs::remove_all(dir);
        fs::create_directories(dir);
        logger->SetLevel(level);
        // Alarm writes at every level, and WriteRaw only writes into a file that is already open.
        logger->Alarm("open");  // opens the file so that WriteRaw has one
        const auto before = ReadLines(dir / "Native_2026-12-15-02-09.log").size();
        std::string got;
        // A writer counts as having written if the file gained a line; its result goes into got as
        // '1' or '0'.
        auto wrote = [&](auto&& write) {
            const auto n = ReadLines(dir / "Native_2026-12-15-02-09.log").size();
            write();
            got += ReadLines(dir / "Native_2026-12-15-02-09.log").size() > n ? '1' : '0';
        };
        wrote([&] { logger->Error("e"); });
        wrote([&] { logger->Info("i"); });
        wrote([&] { logger->WriteRaw("r"); });
        wrote([&] { logger->Trace("t"); });
        wrote([&] { logger->Debug("d"); });
        wrote([&] { logger->Alarm("a"); });
        wrote([&] { logger->Log("l"); });
        // before only appears in the failure message, as context.
        EXPECT_EQ(got, expected) << "level " << level << " (" << before << " lines before)";
    }
}

TEST_F(FileLoggerTest, FileLineIsStampThenTagThenText) {
    logger->SetLevel(5);
    logger->Error("abc");
    logger->Log(std::string("plain"));
    std::stringstream stream;
    stream << "from a stream " << 42;
    logger->Debug(stream);
    const auto lines = ReadLines(dir / "Native_2026-12-15-02-09.log");
    // Example: all three lines use the same stamp because the pinned clock never moves here.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "15-12-2026 02:09:53.123[ERROR]: abc");
    // Log has an empty tag, so the text follows the stamp directly.
    EXPECT_EQ(lines[1], "15-12-2026 02:09:53.123plain");
    EXPECT_EQ(lines[2], "15-12-2026 02:09:53.123[DEBUG]: from a stream 42");
}

TEST_F(FileLoggerTest, ModeOtherThanFileOrConsoleWritesNothing) {
    // 7 is neither kConsoleMode nor kFileMode, so Write returns before any file is created.
    logger->SetMode(7);
    logger->Alarm("x");
    EXPECT_TRUE(LogFiles(dir).empty());
}

TEST_F(FileLoggerTest, SdkFilesRotateEveryMinuteServiceFilesEveryDay) {
    logger->Error("first");
    logger->Error("same minute");
    // One minute later gives a new Native file name, while the two earlier lines shared the first
    // file.
    now = FixedTime(15, 2, 10);
    logger->Error("next minute");
    EXPECT_EQ(LogFiles(dir), (std::vector<fs::path>{dir / "Native_2026-12-15-02-09.log",
                                                    dir / "Native_2026-12-15-02-10.log"}));
    EXPECT_EQ(ReadLines(dir / "Native_2026-12-15-02-09.log").size(), 2u);

    FileLogger* service = FileLogger::GetInstance(LoggerModule::Service);
    const fs::path serviceDir = dir / "service";
    service->SetClock([this] { return now; });
    service->SetDirectory(serviceDir.c_str());
    service->SetLevel(5);
    service->Debug("a");
    // Late in the same day keeps the Service file name; only the next day's value starts a second
    // file.
    now = FixedTime(15, 23, 59);
    service->Debug("b");
    now = FixedTime(16, 0, 1);
    service->Debug("c");
    EXPECT_EQ(LogFiles(serviceDir),
              (std::vector<fs::path>{serviceDir / "TorvanVDM_2026-12-15.log",
                                     serviceDir / "TorvanVDM_2026-12-16.log"}));
}

TEST_F(FileLoggerTest, SetDirectoryCreatesParentsAndKeepsOneSeparator) {
    const fs::path deep = dir / "a" / "b" / "c";
    // A doubled trailing separator is trimmed, and the missing parents a/b/c are created.
    logger->SetDirectory((deep.string() + "//").c_str());
    logger->SetDirectory((deep.string() + "/").c_str());
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(logger->GetDirectory(), deep.string() + "/");
    logger->Error("x");
    EXPECT_EQ(logger->GetFilePath(), deep.string() + "/Native_2026-12-15-02-09.log");
    logger->SetDirectory(nullptr);
    EXPECT_EQ(logger->GetDirectory(), "");
}

TEST_F(FileLoggerTest, DestroyInstanceRestoresInitialSettings) {
    FileLogger* comm = FileLogger::GetInstance(LoggerModule::Comm);
    comm->SetLevel(5);
    comm->SetDirectory(dir.c_str());
    comm->SetConsoleMode();
    FileLogger::DestroyInstance(LoggerModule::Comm);
    FileLogger* again = FileLogger::GetInstance(LoggerModule::Comm);
    // Comm starts at level 1 and Service at level 0, as their profiles set.
    EXPECT_EQ(again->GetLevel(), 1);
    EXPECT_EQ(again->GetMode(), FileLogger::kFileMode);
    EXPECT_EQ(again->GetDirectory(), "");
    EXPECT_EQ(FileLogger::GetInstance(LoggerModule::Service)->GetLevel(), 0);
}

TEST_F(FileLoggerTest, NoDirectoryWritesToCurrentDirectory) {
    fs::create_directories(dir);
    const auto cwd = fs::current_path();
    // With no directory set, the relative file name resolves against the working directory.
    fs::current_path(dir);
    FileLogger* comm = FileLogger::GetInstance(LoggerModule::Comm);
    comm->SetClock([this] { return now; });
    comm->Error("here");
    // Restored before the check so that a failed assertion does not leave later tests in the
    // temporary folder.
    fs::current_path(cwd);
    EXPECT_TRUE(fs::exists(dir / "Comm_2026-12-15-02-09.log"));
}

TEST_F(FileLoggerTest, RawLinesGoToTheOpenFileWithoutStamp) {
    logger->SetLevel(3);
    // At this point no file is open, so this line is dropped.
    logger->WriteRaw("lost: no file open yet");
    logger->Error("opens");
    // The clock moves on two minutes, but raw writes do not reopen, so the line still lands in the
    // first file.
    now = FixedTime(15, 2, 11);
    logger->WriteRaw("raw line");
    EXPECT_EQ(ReadLines(dir / "Native_2026-12-15-02-09.log"),
              (std::vector<std::string>{"15-12-2026 02:09:53.123[ERROR]: opens", "raw line"}));
    EXPECT_EQ(LogFiles(dir).size(), 1u);
}

TEST_F(FileLoggerTest, NullTextIsAnEmptyTextAndStringsAreWrittenWhole) {
    logger->SetLevel(3);
    // A null C string writes only stamp and tag.
    logger->Error(static_cast<const char*>(nullptr));
    // A standard string or a stream is written whole, even past a NUL byte in it.
    const std::string withNul("a\0b", 3);
    logger->Error(withNul);
    std::stringstream stream;
    stream << withNul;
    logger->Info(stream);
    logger->WriteRaw(withNul);
    // Read in binary, so the newlines and the embedded NUL compare byte for byte.
    std::ifstream in(dir / "Native_2026-12-15-02-09.log", std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(content,
              "15-12-2026 02:09:53.123[ERROR]: \n"
              "15-12-2026 02:09:53.123[ERROR]: " +
                  withNul +
                  "\n"
                  "15-12-2026 02:09:53.123[INFO]: " +
                  withNul + "\n" + withNul + "\n");
}

TEST_F(FileLoggerTest, ConsoleLineHasTwoBlanksAfterStamp) {
    logger->SetConsoleMode();
    ::testing::internal::CaptureStdout();
    logger->Error("to console");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "15-12-2026 02:09:53.123  [ERROR]: to console\n");
}

TEST_F(FileLoggerTest, ConcurrentLinesNeverInterleave) {
    logger->SetLevel(5);
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    // A caller asking for a stamp directly shares fileStamp with the writers.
    threads.emplace_back([this] {
        for (int i = 0; i < kLines; ++i)
            EXPECT_EQ(logger->GetTimeStamp(), "15-12-2026 02:09:53.123");
    });
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i)
                logger->Debug("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    const auto lines = ReadLines(dir / "Native_2026-12-15-02-09.log");
    // Example: 8 threads of 300 lines each must leave exactly 2400 lines, with none lost or
    // merged.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex shape(R"(^15-12-2026 02:09:53\.123\[DEBUG\]: thread \d line \d+$)");
    // Each line must match the whole pattern, so any mixed or torn line fails.
    for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(StringPrintf, FormatsLikePrintf) {
    EXPECT_EQ(StringPrintf("%s - Line# [%d] - ", "CVDMConnector::Init", 42),
              "CVDMConnector::Init - Line# [42] - ");
    // A result of 5000 characters checks that the output is sized by the measuring pass and not
    // cut short.
    EXPECT_EQ(StringPrintf("%s", std::string(5000, 'x').c_str()).size(), 5000u);
}

}  // namespace
