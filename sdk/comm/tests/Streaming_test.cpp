#include <set>

#include "CommTestSupport.h"

namespace {

using namespace commtest;
using sim::Side;

// Frames of each unit arrive complete, each once, and without a gap.
void ExpectContiguousFrames(Recorder& recorder, int eye, std::size_t atLeast) {
    std::vector<std::uint64_t> indices;
    for (const Event& e : recorder.Of(0, eye)) {
        EXPECT_EQ(e.length, 1280 * 720);
        EXPECT_EQ(e.busy, 0);
        indices.push_back(e.frameIndex);
    }
    ASSERT_GE(indices.size(), atLeast) << "eye " << eye;
    std::sort(indices.begin(), indices.end());
    EXPECT_EQ(std::adjacent_find(indices.begin(), indices.end()), indices.end()) << "duplicate";
    EXPECT_EQ(indices.back() - indices.front() + 1, indices.size()) << "gap, eye " << eye;
}

TEST_F(CommTest, FullSpeedStreamDeliversEveryFrameOfBothUnits) {
    ASSERT_EQ(Init(0), 0);
    ASSERT_EQ(CommRegisterCallback(&callbackVariable), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(CommStartCapture(0), 0);
    const std::size_t frames = 600;
    EXPECT_TRUE(recorder.WaitFor([](const Event& e) { return e.event == 0 && e.eye == 1; }, frames,
                                 std::chrono::seconds(60)));
    EXPECT_TRUE(recorder.WaitFor([](const Event& e) { return e.event == 0 && e.eye == 2; }, frames,
                                 std::chrono::seconds(60)));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(CommStopCapture(), 0);
    std::printf("%zu frames in %lld ms\n", recorder.Of(0).size(),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    ExpectContiguousFrames(recorder, 1, frames);
    ExpectContiguousFrames(recorder, 2, frames);
    EXPECT_TRUE(recorder.Of(-5).empty());
    EXPECT_TRUE(recorder.Of(-55).empty());
}

}  // namespace
