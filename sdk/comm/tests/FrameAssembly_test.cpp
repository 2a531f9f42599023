// Frame assembly driven by hand, one pass at a time, on hand-made chunks: no device, no
// streaming thread.

#include <cstring>
#include <map>

#include "CommTestSupport.h"

namespace {

using namespace commtest;

constexpr int kPixels = 1280 * 720;
constexpr int kFrame = 512 + kPixels;

// Frames back to back; frame i carries index i. `shift[i]` makes frame i that many bytes longer.
std::vector<std::uint8_t> Stream(int frames, std::map<int, int> shift = {}) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < frames; ++i) {
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(kFrame + shift[i]), 0x40);
        std::memcpy(frame.data(), sim::kMarker, 5);
        sim::StampFrameIndex(frame.data() + 512, static_cast<std::uint64_t>(i));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    bytes.insert(bytes.end(), sim::kMarker, sim::kMarker + 5);  // closes the last frame
    return bytes;
}

class Assembly : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::Get().Clear();
        callbackVariable = &Recorder::Callback;
        handler.callbackHolder = &callbackVariable;
        handler.eyeSelection = 1;
    }
    void Feed(const std::vector<std::uint8_t>& bytes, const std::vector<int>& chunkSizes,
              int eye = 1) {
        std::size_t at = 0;
        for (std::size_t i = 0; at < bytes.size(); ++i) {
            const std::size_t n = std::min<std::size_t>(
                bytes.size() - at, static_cast<std::size_t>(chunkSizes[i % chunkSizes.size()]));
            handler.EnqueueFrameChunk(bytes.data() + at, static_cast<std::int32_t>(n), true, eye);
            at += n;
        }
    }
    void Drain(int passes = 200) {
        for (int i = 0; i < passes; ++i) handler.AssemblyPass();
        handler.JoinCallbackThreads();
    }
    std::vector<std::uint64_t> Delivered(int eye = 1) {
        std::vector<std::uint64_t> indices;
        for (const Event& e : Recorder::Get().Of(0, eye)) {
            EXPECT_EQ(e.length, kPixels);
            indices.push_back(e.frameIndex);
        }
        std::sort(indices.begin(), indices.end());
        return indices;
    }
    static std::vector<std::uint64_t> Range(std::uint64_t first, std::uint64_t last) {
        std::vector<std::uint64_t> r;
        for (std::uint64_t i = first; i <= last; ++i) r.push_back(i);
        return r;
    }
    CQVBDeviceHandlerCore handler;
};

// Chunk sizes that put the next marker exactly at a chunk's end, split it across two chunks at
// every byte, or leave it whole near the end: no frame is lost and no chunk is left behind.
TEST_F(Assembly, MarkersAtAndAcrossChunkBoundariesAreFound) {
    const struct {
        const char* name;
        std::vector<int> sizes;
    } cases[] = {
        {"frame-sized chunks: next marker starts the successor", {kFrame}},
        {"marker split 1/4", {kFrame + 1}},
        {"marker split 2/3", {kFrame + 2}},
        {"marker split 4/1", {kFrame + 4}},
        {"marker ends the chunk (starts at L-5)", {kFrame + 5}},
        {"streaming-sized chunks", {29 * 32768}},
        {"uneven chunks", {kFrame + 3, 700001, kFrame - 1, 1000003}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder::Get().Clear();
        Feed(Stream(6), c.sizes);
        Drain();
        EXPECT_EQ(Delivered(), Range(0, 5));
        handler.FlushFrameQueue(1);
    }
}

TEST_F(Assembly, ExactBackToBackFramesAreDeliveredOnceTheNextMarkerArrives) {
    const auto bytes = Stream(3);
    // Without the closing marker the last frame waits.
    Feed(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 5), {kFrame});
    Drain();
    EXPECT_EQ(Delivered(), Range(0, 1));
    EXPECT_EQ(handler.leftFrameCount, 2u);
}

TEST_F(Assembly, DisplacedNextMarkerRejectsTheFrame) {
    for (int shift : {1, -1, 3}) {
        SCOPED_TRACE(shift);
        Recorder::Get().Clear();
        handler.leftRejections = 0;
        auto bytes = Stream(4, {{1, shift}, {3, shift}});
        bytes.insert(bytes.end(), 16, 0x40);  // room to see where the last marker is not
        Feed(bytes, {kFrame + 100});
        Drain();
        // Frame 1 is dropped and frame 2 accepted, which clears the count; frame 3 counts.
        EXPECT_EQ(Delivered(), (std::vector<std::uint64_t>{0, 2}));
        EXPECT_EQ(handler.leftRejections, 1);
        handler.FlushFrameQueue(1);
    }
}

TEST_F(Assembly, ThrottleDropsToEverySecondFrameUnderRejectionsAndRecovers) {
    struct Case {
        int selection;
        int left, right;  // rejection counts before the pass
        int sleepBefore;
        int sleepAfter, divisor, leftAfter, rightAfter;
    } cases[] = {
        {0, 6, 5, 1, 0, 2, 0, 0},  // 11 in total
        {0, 5, 5, 1, 1, 1, 5, 5},  // 10: not yet
        {0, 4, 4, 0, 1, 1, 0, 0},  // back after four on each
        {0, 4, 3, 0, 0, 1, 4, 3},  // not on one unit alone (divisor as it was)
        {1, 6, 0, 1, 0, 2, 0, 0},
        {1, 5, 9, 1, 1, 1, 5, 9},  // the right count does not matter to
                                   // the left selection
        {1, 2, 0, 0, 1, 1, 0, 0},
        {2, 0, 6, 1, 0, 2, 0, 0},
        {2, 0, 2, 0, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.selection << " " << c.left << " " << c.right);
        handler.eyeSelection = c.selection;
        handler.leftRejections = c.left;
        handler.rightRejections = c.right;
        handler.throttleSleepMs = c.sleepBefore;
        handler.deliveryDivisor = 1;
        handler.AssemblyPass();  // empty queues: only the throttle acts
        EXPECT_EQ(handler.throttleSleepMs, c.sleepAfter);
        EXPECT_EQ(handler.deliveryDivisor, c.divisor);
        EXPECT_EQ(handler.leftRejections, c.leftAfter);
        EXPECT_EQ(handler.rightRejections, c.rightAfter);
    }
}

TEST_F(Assembly, DivisorTwoDeliversEverySecondAcceptedFrame) {
    handler.deliveryDivisor = 2;
    handler.throttleSleepMs = 0;
    Feed(Stream(6), {kFrame + 7});
    Drain();
    EXPECT_EQ(Delivered(), (std::vector<std::uint64_t>{1, 3, 5}));
    EXPECT_EQ(handler.leftFrameCount, 6u);
}

TEST_F(Assembly, QueueOperationsKeepHeadAndTail) {
    const std::uint8_t bytes[3] = {1, 2, 3};
    handler.EnqueueFrameChunk(bytes, 3, true, 2);
    handler.EnqueueFrameChunk(bytes, 2, true, 2);
    handler.EnqueueFrameChunk(bytes, 1, false, 2);  // becomes the head
    EXPECT_EQ(handler.rightQueue.head->sequence, 2);
    EXPECT_EQ(handler.RemoveFrameChunk(1, 2), 0);
    EXPECT_EQ(handler.rightQueue.tail->sequence, 0);
    EXPECT_EQ(handler.RemoveFrameChunk(1, 2), -1);
    std::int32_t pos = -1;
    EXPECT_EQ(handler.FindFrameMarker(2, &pos), nullptr);
    handler.EnqueueFrameChunk(sim::kMarker, 5, true, 2);  // a marker filling a chunk is found
    FrameChunk* found = handler.FindFrameMarker(2, &pos);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->length, 5);
    EXPECT_EQ(pos, 0);
    handler.FlushFrameQueue(2);
    EXPECT_EQ(handler.rightQueue.head, nullptr);
    EXPECT_EQ(handler.rightQueue.tail, nullptr);
}

// While a capture streams, a chunk's block is taken again for a later chunk instead of being
// made anew; the unfinished frame the last chunk carried into its room in front is gone.
TEST_F(Assembly, ReusedChunkBlocksStartZeroFilled) {
    handler.leftQueue.blocks.Open();
    const auto bytes = Stream(1);
    handler.EnqueueFrameChunk(bytes.data(), kFrame, true, 1);
    FrameChunk* first = handler.leftQueue.head;
    ASSERT_NE(first, nullptr);
    const std::uint8_t* block = first->block.data();
    std::memset(first->block.data(), 0xEE, static_cast<std::size_t>(first->headroom));
    ASSERT_EQ(handler.RemoveFrameChunk(first->sequence, 1), 0);
    handler.EnqueueFrameChunk(bytes.data(), kFrame, true, 1);
    FrameChunk* second = handler.leftQueue.head;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->block.data(), block);
    EXPECT_TRUE(
        std::all_of(second->block.data(), second->data, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::memcmp(second->data, bytes.data(), kFrame), 0);
    handler.FlushFrameQueue(1);
    handler.leftQueue.blocks.Close();
}

}  // namespace
