// The shared test helpers: a wait that reports what it saw, settings that are put back, a
// directory that goes away.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "vdmtest/TempFiles.h"
#include "vdmtest/Threads.h"
#include "vdmtest/Wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WaitUntil, SeesAConditionThatComesTrueAndGivesUpAtTheDeadline) {
    std::atomic<bool> set{false};
    std::jthread setter([&] {
        std::this_thread::sleep_for(20ms);
        set = true;
    });
    EXPECT_TRUE(vdmtest::WaitUntil([&] { return set.load(); }, 10s));

    int looks = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(vdmtest::WaitUntil([&] { return ++looks < 0; }, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_GT(looks, 1);
}

TEST(WaitUntil, TakesTheAnswerOfTheLastLookAtTheDeadline) {
    // True only on its last look, after the deadline: still a success.
    const auto deadline = std::chrono::steady_clock::now() + 30ms;
    EXPECT_TRUE(vdmtest::WaitUntil([&] { return std::chrono::steady_clock::now() >= deadline; },
                                   30ms, 100ms));
}

// The way out of a test that an assertion takes: the group's end stops and joins every thread,
// one that waits for another to end among them, and runs what ends a thread without a token.
TEST(Threads, EndStopsEveryThreadBeforeJoiningAny) {
    std::atomic<bool> loopEnded{false};
    std::atomic<bool> released{false};
    std::atomic<int> actions{0};
    {
        vdmtest::Threads threads;
        threads.AtStop([&] {
            ++actions;
            released = true;
        });
        // Started first, so joined first: it ends only after the second one has.
        threads.Start([&] {
            while (!loopEnded.load()) std::this_thread::yield();
        });
        threads.Start([&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::yield();
            loopEnded = true;
        });
        threads.Start([&] {
            while (!released.load()) std::this_thread::yield();
        });
    }
    EXPECT_TRUE(loopEnded.load());
    EXPECT_EQ(actions.load(), 1);

    // Threads already joined leave nothing to end: the actions do not run.
    {
        vdmtest::Threads threads;
        threads.AtStop([&] { ++actions; });
        threads.Start([] {});
        threads.Join();
    }
    EXPECT_EQ(actions.load(), 1);
}

TEST(ScopedEnv, PutsBackWhatWasThereBefore) {
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> during;  // nothing: unset
    };
    const Case cases[] = {
        {std::nullopt, "set"}, {"old", "new"}, {"old", std::nullopt}, {std::nullopt, std::nullopt}};
    const char* name = "VDMTEST_SCOPED_ENV";
    const auto value = []() -> std::optional<std::string> {
        const char* v = std::getenv("VDMTEST_SCOPED_ENV");
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    for (const Case& c : cases) {
        if (c.before) {
            ::setenv(name, c.before->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
        {
            std::optional<vdmtest::ScopedEnv> setting;
            if (c.during) {
                setting.emplace(name, *c.during);
            } else {
                setting.emplace(name);
            }
            EXPECT_EQ(value(), c.during);
        }
        EXPECT_EQ(value(), c.before);
    }
    ::unsetenv(name);
}

TEST(TempDir, HoldsWrittenFilesAndGoesWithThemUnlessKept) {
    fs::path removed, kept;
    {
        vdmtest::TempDir dir("support");
        removed = dir.Path();
        const fs::path file = dir.Write("keys.txt", "a = 01\n");
        EXPECT_EQ(file.parent_path(), dir.Path());
        EXPECT_EQ(vdmtest::ReadAll(file), "a = 01\n");
        EXPECT_EQ(dir.Path().filename().string().rfind("support", 0), 0u);
    }
    {
        vdmtest::TempDir dir("support");
        kept = dir.Path();
        dir.keep = true;
    }
    EXPECT_FALSE(fs::exists(removed));
    EXPECT_TRUE(fs::is_directory(kept));
    fs::remove_all(kept);
}

// vdm_test_run starts a test inside its private directory, so that what it writes by a relative
// name (the SDK's and the communication library's logs, by default) goes with that directory.
TEST(TestRun, StartsATestInsideItsPrivateTemporaryDirectory) {
    const char* tmp = std::getenv("TMPDIR");
    ASSERT_NE(tmp, nullptr) << "not started by vdm_test_run";
    EXPECT_TRUE(fs::equivalent(fs::current_path(), tmp)) << fs::current_path() << " vs " << tmp;
    EXPECT_EQ(fs::path(tmp).filename().string().rfind("vdmtest.", 0), 0u) << tmp;
}

}  // namespace
