// Frame processing with a scripted image library: the infrared table, the visible-light rule,
// the quality and measure bounds of scoring, best-frame ties and single-eye captures.

#include "capture_support.h"
#include "vdmtest/Threads.h"

namespace {

using namespace capturetest;

TEST(InfraredTable, LevelsAtEveryBoundaryForBothUnits) {
    struct Row {
        int measure, left, right;
    };
    const Row rows[] = {
        {-20, 17, 17}, {5, 17, 17},  {6, 17, 15},  {10, 17, 15}, {11, 15, 15},  {25, 15, 15},
        {26, 15, 13},  {30, 15, 13}, {31, 11, 13}, {40, 11, 13}, {41, 9, 11},   {50, 9, 11},
        {51, 7, 9},    {60, 7, 9},   {61, 5, 7},   {70, 5, 7},   {71, 2, 5},    {80, 2, 5},
        {81, 2, 2},    {100, 2, 2},  {101, 0, 0},  {149, 0, 0},  {150, -1, -1}, {255, -1, -1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(quorvel::InfraredLevelFor(quorvel::kLeftEye, r.measure), r.left) << r.measure;
        EXPECT_EQ(quorvel::InfraredLevelFor(quorvel::kRightEye, r.measure), r.right) << r.measure;
    }
}

TEST_F(CaptureTest, InfraredLevelIsSentOnlyWhenItChanges) {
    ASSERT_EQ(Start(100, 0, IRIS_POSITION_BOTH), 0);
    // After a bring-up the level is unknown, so even "off" is sent once.
    for (const int measure : {120, 130, 10, 9, 200, 45}) Frame(1, Eye{0, measure});
    for (const int measure : {10, 150, 3}) Frame(2, Eye{0, measure});
    const std::vector<std::string> expected = {
        "CommSetIRLed(0,1)",  "CommSetIRLed(17,1)", "CommSetIRLed(9,1)",
        "CommSetIRLed(15,2)", "CommSetIRLed(17,2)",
    };
    EXPECT_EQ(CallsOf("CommSetIRLed"), expected);
}

// The visible LED of unit 1 by the frames' quality, for each firmware flag.
TEST_F(CaptureTest, VisibleLedFollowsQualityWithItsCount) {
    struct Case {
        int flag;
        std::string on;
        std::string off;
    };
    for (const Case& c : {Case{0, "CommSetVISLed(1,1,0)", "CommSetVISLed(0,1,0)"},
                          Case{1, "CommSetVISLed(9,1,1)", "CommSetVISLed(0,1,1)"},
                          Case{-1, "", "CommSetVISLed(0,1,-1)"}}) {
        SCOPED_TRACE(c.flag);
        quorvel::Sdk().firmwareFlag.store(c.flag);
        ASSERT_EQ(Start(100, 0, IRIS_POSITION_LEFT), 0);
        ClearFakeCalls();
        std::vector<std::string> expected;
        auto led = [&] { return CallsOf("CommSetVISLed"); };

        Frame(1, Eye{5});  // 5 is neutral: the LED stays off
        EXPECT_EQ(led(), expected);
        Frame(1, Eye{6, 200, 1, 1, 2});
        if (!c.on.empty()) expected.push_back(c.on);
        EXPECT_EQ(led(), expected);
        // Ten low frames are counted; frames of 5 or more in between do not restart the count.
        for (int i = 0; i < 6; ++i) Frame(1, Eye{-3});
        Frame(1, Eye{5});
        Frame(1, Eye{40, 200, 1, 1, 2});
        for (int i = 0; i < 4; ++i) Frame(1, Eye{0});
        EXPECT_EQ(led(), expected);
        Frame(1, Eye{4, 200, 1, 1, 2});  // the eleventh
        expected.push_back(c.off);
        EXPECT_EQ(led(), expected);
        // Off again: low frames are not counted, a good one switches it on.
        Frame(1, Eye{0});
        Frame(1, Eye{90, 200, 1, 1, 2});
        if (!c.on.empty()) expected.push_back(c.on);
        EXPECT_EQ(led(), expected);
        ASSERT_EQ(Quorvel_Enroll_StopCapture(), 0);
    }
}

// With StartCapture's quality 60 one frame decides a single-eye capture.
TEST_F(CaptureTest, OneFrameCompletesAtTheQualityAndMeasureBounds) {
    struct Case {
        int quality, measure;
        bool completes;
    };
    for (const Case& c : {Case{60, 115, true}, Case{100, 0, true}, Case{60, 116, false},
                          Case{59, 0, false}, Case{60, -1, false}, Case{61, 116, false}}) {
        SCOPED_TRACE(std::to_string(c.quality) + "/" + std::to_string(c.measure));
        const size_t before = Completions().size();
        ASSERT_EQ(Start(60, 0, IRIS_POSITION_RIGHT), 0);
        Frame(2, Eye{c.quality, c.measure, 250, 210, 181});
        if (c.completes) {
            ASSERT_TRUE(WaitForCompletions(before + 1));
            const Call call = Completions().back();
            EXPECT_EQ(call.code, 0);
            const int32_t info[8] = {0, 0, 0, 0, c.quality, 640 - 250, 210, 90};
            EXPECT_TRUE(std::equal(info, info + 8, call.info));
            EXPECT_EQ(call.leftLength, 0);
            EXPECT_EQ(call.rightLength, 640 * 480 + 1078);
            EXPECT_TRUE(
                WaitUntil([] { return State() == SDK_STATE_STOPPED; }, vdmtest::kEventDeadline));
            EXPECT_TRUE(quorvel::Sdk().isFinal.load());
        } else {
            ASSERT_TRUE(Settled());
            EXPECT_EQ(Completions().size(), before);
            EXPECT_EQ(State(), SDK_STATE_CAPTURING);
            ASSERT_EQ(Quorvel_Enroll_StopCapture(), 0);
        }
    }
}

TEST_F(CaptureTest, BothEyesAreNeededAndFramesOfTheOtherEyeNeverEnterASingleEyeCapture) {
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_BOTH), 0);
    for (int i = 0; i < 3; ++i) Frame(1, kGood);
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(Completions().empty());
    Frame(2, Eye{80, 50, 100, 90, 200});
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_EQ(Completions()[0].info[0], kGood.quality);
    EXPECT_EQ(Completions()[0].info[4], 80);
    EXPECT_EQ(Completions()[0].leftLength, 640 * 480 + 1078);
    EXPECT_EQ(Completions()[0].rightLength, 640 * 480 + 1078);

    // Left alone: good right frames are dropped, and the result has no right eye at all.
    ASSERT_TRUE(WaitUntil([] { return State() == SDK_STATE_STOPPED; }, vdmtest::kEventDeadline));
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_LEFT), 0);
    Frame(2, kGood);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Completions().size(), 1u);
    Frame(1, kGood);
    ASSERT_TRUE(WaitForCompletions(2));
    const Call call = Completions()[1];
    EXPECT_EQ(call.rightLength, 0);
    EXPECT_EQ(std::count(call.info + 4, call.info + 8, 0), 4);
    EXPECT_EQ(call.info[0], kGood.quality);
}

TEST_F(CaptureTest, PreviewCarriesTheMeasuredQualityAndNoGeometryWithoutAnEye) {
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_LEFT), 0);
    Frame(1, Eye{-3, 60, 300, 200, 100});
    ASSERT_TRUE(WaitUntil([] { return !Previews().empty(); }, vdmtest::kEventDeadline));
    Call call = Previews()[0];
    EXPECT_EQ(call.code, 0);
    const int32_t noEye[8] = {-3, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(noEye, noEye + 8, call.info));
    EXPECT_EQ(call.leftLength, 640 * 480 + 1078);
    EXPECT_EQ(call.rightLength, 0);
    // Scored nothing, so no completion.
    ASSERT_TRUE(Settled());
    EXPECT_TRUE(Completions().empty());
    // A preview of an eye: x counted from the right edge of 640, radius half the size.
    ASSERT_TRUE(WaitUntil([] { return !quorvel::Sdk().eyes[0].previewRunning.load(); },
                          vdmtest::kEventDeadline));
    Frame(1, Eye{30, 60, 101, 77, 99});
    ASSERT_TRUE(WaitUntil([] { return Previews().size() == 2; }, vdmtest::kEventDeadline));
    call = Previews()[1];
    const int32_t eye[8] = {30, 539, 77, 49, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(eye, eye + 8, call.info));
}

// AutoCapture_RD with 40..85 and a required score of 6: frames between the bounds score 1 each.
TEST_F(CaptureTest, BestFrameTiesReplaceLowerOnesOnlyScore) {
    int32_t info[8] = {};
    std::vector<uint8_t> left(640 * 480 + 1078, 0), right(640 * 480 + 1078, 0);
    ImagePara images{left.data(), -1, right.data(), -1};
    int result = 1;
    // An auto-capture left running by a failed assertion is stopped, so that it can be joined.
    vdmtest::Threads waiter;
    waiter.AtStop([] { Quorvel_Enroll_StopCapture(); });
    waiter.Start([&] {
        result = Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, &OnPreview, info, &images,
                                               IRIS_POSITION_LEFT);
    });
    ASSERT_TRUE(WaitUntil([] { return State() == SDK_STATE_CAPTURING; }, vdmtest::kEventDeadline));
    frame.assign(frame.size(), 0x20);
    Frame(1, Eye{50, 100, 100, 240, 200});
    frame.assign(frame.size(), 0x30);
    Frame(1, Eye{50, 100, 200, 240, 200});  // tie: replaces
    frame.assign(frame.size(), 0x50);
    for (int i = 0; i < 3; ++i) Frame(1, Eye{45, 100, 300, 240, 200});  // lower: scores only
    Frame(1, Eye{90, 116, 400, 240, 200});  // measure out of bounds: nothing
    Frame(1, Eye{39, 100, 400, 240, 200});  // under the minimum: nothing
    // Frames are processed on the delivering thread: the score is final here.
    EXPECT_EQ(quorvel::Sdk().eyes[0].score.load(), 5);
    Frame(1, Eye{45, 100, 300, 240, 200});  // the sixth point completes
    waiter.Join();
    ASSERT_EQ(result, 0);
    const int32_t expected[8] = {50, 440, 240, 100, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(expected, expected + 8, info));
    EXPECT_EQ(images.LeftImageBufferLen, 640 * 480 + 1078);
    EXPECT_EQ(images.RightImageBufferLen, 0);
    // The kept BMP is the second frame's: its pixels are the frame's grey.
    EXPECT_EQ(left[1078], 0x30);
    EXPECT_EQ(left[1078 + 640 * 480 - 1], 0x30);
    EXPECT_TRUE(Completions().empty());  // an auto-capture has no completion callback
}

// A very good frame scores 10 at once; one between the bounds only 1.
TEST_F(CaptureTest, AutoCaptureNeedsBothEyesScores) {
    int32_t info[8] = {};
    std::vector<uint8_t> left(640 * 480 + 1078), right(640 * 480 + 1078);
    ImagePara images{left.data(), 0, right.data(), 0};
    int result = 1;
    vdmtest::Threads waiter;
    waiter.AtStop([] { Quorvel_Enroll_StopCapture(); });
    waiter.Start([&] {
        result = Quorvel_Enroll_AutoCapture_RD(40, 85, 6, 0, &OnPreview, info, &images,
                                               IRIS_POSITION_BOTH);
    });
    ASSERT_TRUE(WaitUntil([] { return State() == SDK_STATE_CAPTURING; }, vdmtest::kEventDeadline));
    Frame(1, Eye{85, 100, 10, 10, 10});
    for (int i = 0; i < 5; ++i) Frame(2, Eye{84, 100, 20, 20, 20});
    // A completion would have been claimed on this thread, within the last frame.
    EXPECT_FALSE(quorvel::Sdk().isFinal.load());
    EXPECT_EQ(State(), SDK_STATE_CAPTURING);
    Frame(2, Eye{84, 100, 20, 20, 20});
    waiter.Join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(info[0], 85);
    EXPECT_EQ(info[4], 84);
    EXPECT_EQ(images.LeftImageBufferLen, 640 * 480 + 1078);
    EXPECT_EQ(images.RightImageBufferLen, 640 * 480 + 1078);
    // The stop has run when the call returns: a new start is accepted at once.
    EXPECT_EQ(Start(60, 0, IRIS_POSITION_BOTH), 0);
}

}  // namespace
