// Capture control against the fake SDK: position and result mapping, the callbacks' copies, the
// ForceCapture promotion, the CaptureComplete text, and captureLock never held across the SDK.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "CaptureControl.h"
#include "CommandProtocol.h"
#include "FakeSdk.h"
#include "Guid.h"
#include "SdkCalls.h"
#include "TestSupport.h"
#include "VDMConnector.h"

namespace {

using fakesdk::Fn;

// Aborts the test binary if a call deadlocks, rather than hanging the suite.
class Watchdog {
public:
    // Starts a watcher thread at construction that waits up to limit for finished. If the deadline
    // passes without the destructor setting it, the watcher prints and aborts the whole process.
    // The predicate form also covers a destructor that runs before the thread has begun waiting.
    explicit Watchdog(std::chrono::seconds limit)
        : thread([this, limit] {
              std::unique_lock lock(mutex);
              if (!done.wait_for(lock, limit, [this] { return finished; })) {
                  std::cerr << "watchdog: call did not return (lock held across an SDK call?)\n";
                  std::abort();
              }
          }) {}
    // Sets finished under the mutex, so the flag cannot slip in between the watcher's check and
    // its wait, and then wakes it. The jthread member is destroyed after this body and joins, so
    // destruction returns only once the watcher has seen the flag.
    ~Watchdog() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        done.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Declared last so that it is built after the mutex, condition and flag its lambda uses, and
    // joined before they are destroyed.
    std::jthread thread;
};

// Owns two byte buffers and an ImagePara that points into them, in the form the callbacks receive
// frames. An empty side gets a null pointer and length 0. The pointers refer to this object's own
// members, so an Images must stay where it was built while para is handed out.
struct Images {
    std::vector<uint8_t> left;
    std::vector<uint8_t> right;
    ImagePara para{};
    Images(std::vector<uint8_t> l, std::vector<uint8_t> r)
        : left(std::move(l)), right(std::move(r)) {
        para.LeftImageBuffer = left.empty() ? nullptr : left.data();
        para.LeftImageBufferLen = static_cast<int32_t>(left.size());
        para.RightImageBuffer = right.empty() ? nullptr : right.data();
        para.RightImageBufferLen = static_cast<int32_t>(right.size());
    }
};

class CaptureControlTest : public ::testing::Test {
protected:
    // Clears the fake SDK's results, hooks and call counts, and the capture texts, so each test
    // counts only its own calls.
    void SetUp() override {
        fakesdk::Reset();
        ResetCaptureTexts();
    }
    void TearDown() override {
        CVDMConnector::ReleaseCaptureRecords();
        ResetCaptureTexts();
    }

    // Drives the static StartCapture with only biometricPosition set and returns its code. The
    // reply is copied out only when the caller asks for it.
    int Start(const std::string& position, CommandResult* out = nullptr) {
        StartCaptureParams params;
        params.biometricPosition = position;
        CommandResult result;
        const int rc = CVDMConnector::StartCapture(params, result);
        if (out) *out = result;
        return rc;
    }

    // Reads the pending event text under captureLock, the same lock the callbacks take when they
    // write it.
    std::string PendingEvent() {
        std::lock_guard lock(connector.captureLock);
        return g_CaptureEventRequest;
    }

    // The tests set this object's settings and read its records while calling the static members,
    // which are seen to use them, as the quality test's 77 reaching the SDK shows.
    CVDMConnector connector;
};

TEST_F(CaptureControlTest, PositionTextsMapExactlyAndUnknownTextsKeepThePrevious) {
    struct Case {
        const char* text;
        int eyes;
    };
    // Run in order: each unknown text keeps what the row before it set.
    const Case cases[] = {
        {"leftiris", 0},  {"", 0},          {"LeftIris", 1},  {"BothIris ", 1},  {"Both Iris", 0},
        {"RightIris", 2}, {"RIGHTIRIS", 2}, {"Left Iris", 1}, {"Right Iris", 2}, {"BothIris", 0},
    };
    // The rows run in order. "leftiris" and "" keep the starting 0. "LeftIris" gives 1, "BothIris
    // " with its trailing space keeps that 1, and "Both Iris" gives 0. "RIGHTIRIS" keeps the 2 of
    // the row before it, and "Left Iris" gives 1 again.
    for (const Case& c : cases) {
        Start(c.text);
        const auto call = fakesdk::LastStartCapture();
        ASSERT_TRUE(call.has_value());
        EXPECT_EQ(call->eyes, c.eyes) << '"' << c.text << '"';
    }
}

// Quality passes through unchanged, while SensorTimeOut is taken in seconds and handed on in
// milliseconds: 7 becomes 7000.
TEST_F(CaptureControlTest, QualityTimeoutAndCallbacksReachTheSdk) {
    connector.settings.ImageQuality = 77;
    connector.settings.SensorTimeOut = 7;
    Start("BothIris");
    const auto call = fakesdk::LastStartCapture();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->quality, 77);
    EXPECT_EQ(call->timeoutMs, 7000);
    EXPECT_EQ(call->preview, &CVDMConnector::CapturePreviewCallBack);
    EXPECT_EQ(call->complete, &CVDMConnector::CaptureCompleteCallBack);
}

TEST_F(CaptureControlTest, SdkResultsMapToReplyTexts) {
    struct Case {
        int sdk;
        const char* value;
        const char* reason;
    };
    const Case cases[] = {
        {0, "Success", "Success"},
        {-2023, "Failed", "Invalid Request \x96 Capture already in progress"},
        {-2025, "Failed", "Unable to perform request"},
        {-2011, "Failed", "Unable to perform request"},
        // The eye's unit is not brought up.
        {-2027, "Failed", "Unable to perform request"},
    };
    // StartCapture returns the SDK's code unchanged. Several distinct codes share one reason text,
    // and only -2023 gets the in-progress text.
    for (const Case& c : cases) {
        fakesdk::SetResult(Fn::StartCapture, c.sdk);
        CommandResult result;
        EXPECT_EQ(Start("BothIris", &result), c.sdk);
        EXPECT_EQ(result.value, c.value) << c.sdk;
        EXPECT_EQ(result.failureReason, c.reason) << c.sdk;
    }
    // The dash of the refusal is the one byte 0x96, not a UTF-8 sequence.
    EXPECT_EQ(FailureReasonTable[5].size(),
              std::string("Invalid Request - Capture already in progress").size());
    // Index 16 is the dash: "Invalid Request " is 16 characters long, so the dash sits right after
    // it.
    EXPECT_EQ(FailureReasonTable[5][16], '\x96');
    EXPECT_EQ(FailureReasonTable[3], "Invalid Request - XML Error");
    EXPECT_EQ(FailureReasonTable[9], "");
    EXPECT_EQ(ReturnValueTable[3], "");
    EXPECT_EQ(IsoFormatNameTable[2], "ISO_IEC_19794_6_2005");
}

// A first completion leaves an event pending. A later start that the SDK refuses must still empty
// both records and drop that event.
TEST_F(CaptureControlTest, StartCaptureRecreatesRecordsAndDropsAStaleEvent) {
    Start("BothIris");
    Images frame(fakesdk::MakeBmp(9), fakesdk::MakeBmp(9));
    const int32_t eyes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(fakesdk::FireComplete(0, eyes, &frame.para));
    ASSERT_FALSE(PendingEvent().empty());

    // Refused by the SDK: the records are emptied all the same, and the event nobody took is gone.
    fakesdk::SetResult(Fn::StartCapture, -2023);
    Start("LeftIris");
    EXPECT_EQ(PendingEvent(), "");
    std::lock_guard lock(connector.captureLock);
    // The records exist after a start even when the SDK refused it.
    ASSERT_TRUE(connector.pFinalImagePara && connector.pFinalEyeInfo);
    EXPECT_EQ(connector.pFinalImagePara->LeftImageBufferLen, 0);
    EXPECT_EQ(connector.pFinalImagePara->RightImageBufferLen, 0);
    EXPECT_EQ(*connector.pFinalEyeInfo, CaptureEyeInfo{});
}

// The preview callback copies into the preview records only. The final records stay empty, and no
// event is made.
TEST_F(CaptureControlTest, CallbacksCopyImagesAndSetTheEvent) {
    Start("BothIris");
    Images preview(fakesdk::MakeBmp(3), {});
    const int32_t previewEyes[8] = {50, 1, 2, 3, 0, 0, 0, 0};
    ASSERT_TRUE(fakesdk::FirePreview(0, previewEyes, &preview.para));
    {
        std::lock_guard lock(connector.captureLock);
        EXPECT_EQ(connector.pPreviewImagePara->LeftImageBufferLen, fakesdk::kBmpLength);
        EXPECT_EQ(connector.pPreviewImagePara->LeftImageBuffer, preview.left);
        EXPECT_EQ(connector.pPreviewImagePara->RightImageBufferLen, 0);
        EXPECT_EQ((*connector.pPreviewEyeInfo)[0], 50);
        EXPECT_EQ(connector.pFinalImagePara->LeftImageBufferLen, 0);
    }
    EXPECT_EQ(PendingEvent(), "");

    // A hardware error changes nothing.
    ASSERT_TRUE(fakesdk::FirePreview(-2060, nullptr, nullptr));
    {
        std::lock_guard lock(connector.captureLock);
        EXPECT_EQ(connector.pPreviewImagePara->LeftImageBufferLen, fakesdk::kBmpLength);
    }

    Images best(fakesdk::MakeBmp(4), fakesdk::MakeBmp(5));
    const int32_t finalEyes[8] = {90, 10, 20, 30, 91, 11, 21, 31};
    // A completion copies both images and all eight eye values. The event is checked for port
    // 1503, since this test sets no sample port.
    ASSERT_TRUE(fakesdk::FireComplete(0, finalEyes, &best.para));
    {
        std::lock_guard lock(connector.captureLock);
        EXPECT_EQ(connector.pFinalImagePara->LeftImageBuffer, best.left);
        EXPECT_EQ(connector.pFinalImagePara->RightImageBuffer, best.right);
        EXPECT_EQ((*connector.pFinalEyeInfo)[4], 91);
        EXPECT_EQ((*connector.pFinalEyeInfo)[7], 31);
    }
    EXPECT_TRUE(vdmtest::IsCaptureCompleteEvent(PendingEvent(), 1503)) << PendingEvent();
}

// Status -2019 sets the plain "TimeOut" marker in place of a request and copies no images.
TEST_F(CaptureControlTest, TimeoutSetsTheMarkerAndCopiesNothing) {
    Start("BothIris");
    ASSERT_TRUE(fakesdk::FireComplete(-2019, nullptr, nullptr));
    EXPECT_EQ(PendingEvent(), "TimeOut");
    std::lock_guard lock(connector.captureLock);
    EXPECT_EQ(connector.pFinalImagePara->LeftImageBufferLen, 0);
}

TEST_F(CaptureControlTest, CompletionWithoutImagesStillProducesTheEvent) {
    // Runs with null eye info and images, before any StartCapture has made records, and still
    // builds the event.
    CVDMConnector::CaptureCompleteCallBack(0, nullptr, nullptr);  // also before any StartCapture
    EXPECT_NE(PendingEvent().find("<CaptureComplete sampleURI=\"127.0.0.1:1503\"/>"),
              std::string::npos);
}

// A 100-byte frame followed by a 5000-byte one: the record then holds all 5000 bytes of the second
// frame, so its storage has to grow.
TEST_F(CaptureControlTest, ALargerImageEnlargesTheBuffer) {
    Start("LeftIris");
    std::vector<uint8_t> small(100, 1);
    std::vector<uint8_t> large(5000, 2);
    Images first(small, {});
    Images second(large, {});
    ASSERT_TRUE(fakesdk::FirePreview(0, nullptr, &first.para));
    ASSERT_TRUE(fakesdk::FirePreview(0, nullptr, &second.para));
    std::lock_guard lock(connector.captureLock);
    EXPECT_EQ(connector.pPreviewImagePara->LeftImageBufferLen, 5000);
    EXPECT_EQ(connector.pPreviewImagePara->LeftImageBuffer, large);
}

// ForceCapture stops the SDK and promotes the preview of the selected eyes into the final record.
// Eye info holds the left eye in entries 0 to 3 and the right eye in 4 to 7. For LeftIris this
// gives a left length of kBmpLength, a right length of 0, info[0] of 60 and info[4] still at -2.
TEST_F(CaptureControlTest, ForceCapturePromotesThePreviewOfTheSelectedEyes) {
    struct Case {
        const char* position;
        int32_t left;
        int32_t right;
    };
    const Case cases[] = {
        {"LeftIris", fakesdk::kBmpLength, 0},
        {"RightIris", 0, fakesdk::kBmpLength},
        {"BothIris", fakesdk::kBmpLength, fakesdk::kBmpLength},
    };
    for (const Case& c : cases) {
        Start(c.position);
        // Final eye information from an earlier completion: the unselected eye keeps it.
        const int32_t old[8] = {-1, -1, -1, -1, -2, -2, -2, -2};
        Images none({}, {});
        // Sets the final eye info to the old values with empty images, so the final image lengths
        // stay 0.
        ASSERT_TRUE(fakesdk::FireComplete(0, old, &none.para));
        Images preview(fakesdk::MakeBmp(7), fakesdk::MakeBmp(8));
        const int32_t eyes[8] = {60, 1, 2, 3, 61, 4, 5, 6};
        ASSERT_TRUE(fakesdk::FirePreview(0, eyes, &preview.para));
        // Taken per row, since the previous row's ForceCapture already counted a stop.
        const int stops = fakesdk::CallCount(Fn::StopCapture);

        CommandResult result;
        EXPECT_EQ(CVDMConnector::ForceCapture(result), 0);
        EXPECT_EQ(fakesdk::CallCount(Fn::StopCapture), stops + 1);
        EXPECT_EQ(result.value, "Success");

        std::lock_guard lock(connector.captureLock);
        const CaptureImageRecord& final = *connector.pFinalImagePara;
        const CaptureEyeInfo& info = *connector.pFinalEyeInfo;
        EXPECT_EQ(final.LeftImageBufferLen, c.left) << c.position;
        EXPECT_EQ(final.RightImageBufferLen, c.right) << c.position;
        if (c.left) {
            EXPECT_EQ(final.LeftImageBuffer, preview.left);
        }
        if (c.right) {
            EXPECT_EQ(final.RightImageBuffer, preview.right);
        }
        EXPECT_EQ(info[0], c.left ? 60 : -1) << c.position;
        EXPECT_EQ(info[4], c.right ? 61 : -2) << c.position;
    }
}

// Even with no preview copied, ForceCapture still calls StopCapture once and leaves both final
// images empty.
TEST_F(CaptureControlTest, ForceCaptureBeforeAnyPreviewStillStops) {
    Start("BothIris");
    CommandResult result;
    EXPECT_EQ(CVDMConnector::ForceCapture(result), 0);
    EXPECT_EQ(fakesdk::CallCount(Fn::StopCapture), 1);
    std::lock_guard lock(connector.captureLock);
    EXPECT_EQ(connector.pFinalImagePara->LeftImageBufferLen, 0);
    EXPECT_EQ(connector.pFinalImagePara->RightImageBufferLen, 0);
}

// The stop failure maps to a return of 2 and "Failed". ForceCapture stops first, so it fails the
// same way, with no records to copy because nothing was started.
TEST_F(CaptureControlTest, FailingStopMakesForceAndStopReturnTwo) {
    fakesdk::SetResult(Fn::StopCapture, -2012);
    CommandResult stop;
    EXPECT_EQ(CVDMConnector::StopCapture(stop), 2);
    EXPECT_EQ(stop.value, "Failed");
    EXPECT_EQ(stop.failureReason, "Unable to perform request");
    CommandResult force;
    EXPECT_EQ(CVDMConnector::ForceCapture(force), 2);  // no records yet: nothing to copy
    EXPECT_EQ(force.value, "Failed");
}

// A stop stuck in the SDK: its caller gets the answer at the bound, the calls asked while it is
// stuck are refused and never made (a stale stop would end a later capture), and once it has
// returned the next stop works again.
TEST_F(CaptureControlTest, StopThatOverrunsItsBoundIsAnsweredFailed) {
    // SDK calls are waited on for at most 200 ms. The hook keeps StopCapture stuck inside the SDK
    // until the gate opens.
    SetSdkCallBound(std::chrono::milliseconds(200));
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    fakesdk::SetHook(Fn::StopCapture, [&] {
        std::unique_lock lock(gate);
        opened.wait(lock, [&] { return open; });
    });
    {
        Watchdog watchdog(std::chrono::seconds(20));
        // Both stops are answered at the bound. The count checked further down shows that the
        // second one never reached the SDK.
        for (int i = 0; i < 2; ++i) {
            CommandResult result;
            EXPECT_EQ(CVDMConnector::StopCapture(result), 2);
            EXPECT_EQ(result.value, "Failed");
            EXPECT_EQ(result.failureReason, "Unable to perform request");
        }
        CommandResult forced;
        EXPECT_EQ(CVDMConnector::ForceCapture(forced), 2);
        StartCaptureParams params;
        params.biometricPosition = "LeftIris";
        CommandResult started;
        // StartCapture is refused with kSdkCallOverran while the stop is stuck, and it never
        // reaches the SDK either.
        EXPECT_EQ(CVDMConnector::StartCapture(params, started), CVDMConnector::kSdkCallOverran);
        EXPECT_EQ(started.failureReason, "Unable to perform request");
    }
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    // Cleared so the next stop returns at once, and only after the gate has let the stuck call
    // finish.
    fakesdk::SetHook(Fn::StopCapture, {});
    // Waits until the stuck call has returned. Until then, further calls would still be refused.
    ASSERT_TRUE(
        vdmtest::WaitUntil([] { return SdkCallsUnderWay().empty(); }, std::chrono::seconds(10)));
    CommandResult result;
    EXPECT_EQ(CVDMConnector::StopCapture(result), 0);
    EXPECT_EQ(result.value, "Success");
    // Two stops: the one that was stuck and the one just made.
    EXPECT_EQ(fakesdk::CallCount(Fn::StopCapture), 2);
    EXPECT_EQ(fakesdk::CallCount(Fn::StartCapture), 0);
    // Sets the bound back to 0, the value the other tests run with.
    SetSdkCallBound(std::chrono::milliseconds(0));
}

// A capture call stuck in the SDK past its bound (StartCapture holds the SDK's one-caller lock,
// StopCapture none): the scanner's bring-up on the device-event thread fails at once rather than
// waiting for it, and once the call has returned the bring-up is made as before.
TEST_F(CaptureControlTest, BringUpDoesNotWaitForACaptureCallStuckInTheSdk) {
    SetSdkCallBound(std::chrono::milliseconds(200));
    // Reset on each pass so the bring-up call counts start from 0 for each stuck function.
    for (const Fn stuckFn : {Fn::StartCapture, Fn::StopCapture}) {
        SCOPED_TRACE(stuckFn == Fn::StartCapture ? "StartCapture" : "StopCapture");
        fakesdk::Reset();
        std::mutex gate;
        std::condition_variable opened;
        bool open = false;
        fakesdk::SetHook(stuckFn, [&] {
            std::unique_lock lock(gate);
            opened.wait(lock, [&] { return open; });
        });
        {
            Watchdog watchdog(std::chrono::seconds(20));
            CommandResult result;
            if (stuckFn == Fn::StartCapture) {
                StartCaptureParams params;
                EXPECT_EQ(CVDMConnector::StartCapture(params, result),
                          CVDMConnector::kSdkCallOverran);
            } else {
                EXPECT_EQ(CVDMConnector::StopCapture(result), 2);
            }
            // Waits until the overrun is reported, so that the bring-up meets it.
            ASSERT_TRUE(vdmtest::WaitUntil(
                [] { return SdkCallOverrunning(std::chrono::milliseconds(200)).has_value(); },
                std::chrono::seconds(10)));
            // Were it to wait, the watchdog would end the test: the gate stays shut meanwhile.
            EXPECT_EQ(CVDMConnector::SendDeviceArrivalEvent({"KALDRO", "ATTACHED"}), -6);
            EXPECT_EQ(fakesdk::CallCount(Fn::IsDeviceConnected), 0);
            EXPECT_EQ(fakesdk::CallCount(Fn::InitDevice_VDM), 0);
        }
        {
            std::lock_guard lock(gate);
            open = true;
        }
        opened.notify_all();
        ASSERT_TRUE(vdmtest::WaitUntil([] { return SdkCallsUnderWay().empty(); },
                                       std::chrono::seconds(10)));
        // No DM socket here: the bring-up is made, and the Arrival has nowhere to go.
        EXPECT_EQ(CVDMConnector::SendDeviceArrivalEvent({"KALDRO", "ATTACHED"}), 0);
        EXPECT_EQ(fakesdk::CallCount(Fn::InitDevice_VDM), 1);
        fakesdk::SetHook(stuckFn, {});
    }
    SetSdkCallBound(std::chrono::milliseconds(0));
}

TEST_F(CaptureControlTest, CaptureCompleteRequestHasAFreshUpperCaseId) {
    connector.settings.SampleSocketServerPort = 1599;
    connector.settings.VDMIPAddress = "10.1.2.3";
    const std::string first = CVDMConnector::BuildCaptureCompleteRequest();
    const std::string second = CVDMConnector::BuildCaptureCompleteRequest();
    EXPECT_TRUE(vdmtest::IsCaptureCompleteEvent(first, 1599)) << first;
    EXPECT_TRUE(vdmtest::IsCaptureCompleteEvent(second, 1599)) << second;
    EXPECT_NE(first, second);

    // With a GUID source that fails, the request is still built, with an empty requestId.
    SetGuidSource([](Guid&) { return false; });
    EXPECT_EQ(CVDMConnector::BuildCaptureCompleteRequest(),
              "<DeviceEventRequest requestId=\"\"><CaptureComplete "
              "sampleURI=\"127.0.0.1:1599\"/></DeviceEventRequest>");
    // Puts back the default GUID source for the tests that follow.
    SetGuidSource({});
}

// Several SDK threads deliver frames, each filled with one value, while the reader checks the
// records under captureLock: a copy made outside the lock would show two values in one image.
TEST_F(CaptureControlTest, PreviewCopiesAreNeverTorn) {
    Start("BothIris");
    std::atomic<bool> stop{false};
    std::vector<std::jthread> firers;
    // Declared after firers, so it is destroyed first: it sets stop before the jthreads join. This
    // ends the firers even when an ASSERT returns early.
    struct StopOnExit {
        std::atomic<bool>& flag;
        ~StopOnExit() { flag = true; }
    } stopOnExit{stop};
    for (int t = 0; t < 4; ++t) {
        firers.emplace_back([&stop, t] {
            for (int i = 0; !stop.load(); ++i) {
                // Thread t fills values t*50 to t*50+49, so thread 0 uses 0 to 49 and thread 3
                // uses 150 to 199. No two threads share a value, and all of them fit in a byte.
                const auto value = static_cast<uint8_t>(t * 50 + i % 50);
                Images frame(std::vector<uint8_t>(fakesdk::kBmpLength, value),
                             std::vector<uint8_t>(fakesdk::kBmpLength, value));
                const int32_t eyes[8] = {value, value, value, value, value, value, value, value};
                fakesdk::FirePreview(0, eyes, &frame.para);
            }
        });
    }
    int checked = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        std::lock_guard lock(connector.captureLock);
        const CaptureImageRecord& preview = *connector.pPreviewImagePara;
        // Skips the check until the first preview arrives, releasing the lock on each turn.
        if (preview.LeftImageBufferLen == 0) continue;
        const uint8_t value = preview.LeftImageBuffer[0];
        for (const auto* image : {&preview.LeftImageBuffer, &preview.RightImageBuffer}) {
            // Every byte of both images must equal the left image's first byte. A mix of two
            // frames would fail here.
            ASSERT_EQ(std::count(image->begin(), image->end(), value),
                      static_cast<long>(image->size()));
        }
        ASSERT_EQ((*connector.pPreviewEyeInfo)[7], value);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// The fake SDK runs a callback on its own thread and joins it inside the call: holding captureLock
// across the call would deadlock here.
TEST_F(CaptureControlTest, CaptureLockIsNotHeldAcrossSdkCalls) {
    Images frame(fakesdk::MakeBmp(1), fakesdk::MakeBmp(2));
    // The hook calls the preview callback on the calling thread, then on a thread that joins at
    // the end of the hook. If captureLock were held across StartCapture, either call would block,
    // and the watchdog would abort.
    fakesdk::SetHook(Fn::StartCapture, [&frame] {
        CVDMConnector::CapturePreviewCallBack(0, nullptr, nullptr);
        std::jthread sdkThread(
            [&frame] { CVDMConnector::CapturePreviewCallBack(0, nullptr, &frame.para); });
    });
    fakesdk::SetHook(Fn::StopCapture, [&frame] {
        std::jthread sdkThread(
            [&frame] { CVDMConnector::CaptureCompleteCallBack(0, nullptr, &frame.para); });
    });
    Watchdog watchdog(std::chrono::seconds(20));
    // Code -2025 first sends the start down its error path, which also runs under the hook.
    fakesdk::SetResult(Fn::StartCapture, -2025);  // also reaches GetErrorDescription
    Start("BothIris");
    fakesdk::SetResult(Fn::StartCapture, 0);
    Start("BothIris");
    CommandResult result;
    EXPECT_EQ(CVDMConnector::ForceCapture(result), 0);
    std::lock_guard lock(connector.captureLock);
    // Either the promoted preview or the completion fired inside StopCapture leaves this length.
    // What matters is that every call returned.
    EXPECT_EQ(connector.pFinalImagePara->RightImageBufferLen, fakesdk::kBmpLength);
}

}  // namespace
