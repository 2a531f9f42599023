// The XML command protocol: requests against the fake SDK and their replies to the byte, and the
// bounds checked before the XML reader runs.

#include <gtest/gtest.h>

#include <string>

#include "CaptureControl.h"
#include "CommandProtocol.h"
#include "FakeSdk.h"
#include "VDMConnector.h"

namespace {

using fakesdk::Fn;

// Each test starts from a reset fake SDK and empty capture texts. TearDown also releases the
// connector's capture records, so nothing from one test's commands is seen by the next.
class CaptureProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakesdk::Reset();
        ResetCaptureTexts();
    }
    void TearDown() override {
        CVDMConnector::ReleaseCaptureRecords();
        ResetCaptureTexts();
    }
    // ParseRequest takes the video port from this object's settings. The port test sets 2602 here
    // and reads it back in the reply's videoURI.
    CVDMConnector connector;
};

TEST_F(CaptureProtocolTest, RequestsGetTheirExactReplies) {
    // startResult and stopResult are the values the fake SDK returns from StartCapture and
    // StopCapture for this case. The reply must carry the Failed text that each value leads to.
    struct Case {
        const char* name;
        int startResult;
        int stopResult;
        std::string request;
        std::string reply;
    };
    // The request id is echoed escaped. An apostrophe becomes &apos;, and of two blank spaces only
    // the first becomes &#32;. Where a request holds several commands, the last one gives the
    // reply, so StartCapture followed by StopCapture has no Video element. Only the first
    // DeviceCommandRequest is answered. Text after the root element gives an empty reply.
    const Case cases[] = {
        {"subscribe", 0, 0,
         R"(<DeviceCommandRequest requestId="7"><Subscribe><Event type="CaptureComplete"/><Event a="Detection" b="Nothing"/></Subscribe></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId="7"><Return value="Success" failureReason="Success"><State detected="false"/></Return></DeviceCommandResponse>)"},
        {"stop", 0, 0,
         R"(<DeviceCommandRequest requestId="42"><StopCapture/></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId="42"><Return value="Success" failureReason="Success"/></DeviceCommandResponse>)"},
        {"stop refused", 0, -2012,
         R"(<DeviceCommandRequest requestId="42"><StopCapture/></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId="42"><Return value="Failed" failureReason="Unable to perform request"/></DeviceCommandResponse>)"},
        {"force", 0, 0,
         R"(<DeviceCommandRequest requestId="43"><ForceCapture/></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId="43"><Return value="Success" failureReason="Success"/></DeviceCommandResponse>)"},
        {"start", 0, 0,
         R"(<DeviceCommandRequest requestId="1"><StartCapture biometricPosition="BothIris" allowManualCapture="false" videoFormatId="1" sampleFormatId="1"/></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId="1"><Return value="Success" failureReason="Success"/><Video videoURI="127.0.0.1:1502"/></DeviceCommandResponse>)"},
        {"start, scanner not up", -2025, 0,
         R"(<DeviceCommandRequest requestId="1"><StartCapture biometricPosition="BothIris"/></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId="1"><Return value="Failed" failureReason="Unable to perform request"/><Video videoURI="127.0.0.1:1502"/></DeviceCommandResponse>)"},
        {"start while capturing", -2023, 0,
         R"(<DeviceCommandRequest requestId="1"><StartCapture biometricPosition="LeftIris"/></DeviceCommandRequest>)",
         "<DeviceCommandResponse requestId=\"1\"><Return value=\"Failed\" failureReason=\"Invalid "
         "Request \x96 Capture already in progress\"/><Video videoURI=\"127.0.0.1:1502\"/>"
         "</DeviceCommandResponse>"},
        {"no requestId", 0, 0, R"(<DeviceCommandRequest><StopCapture/></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId=""><Return value="Success" failureReason="Success"/></DeviceCommandResponse>)"},
        {"escaped id", 0, 0,
         R"(<DeviceCommandRequest requestId="a&amp;b&quot;&lt;'"><StopCapture/></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId="a&amp;b&quot;&lt;&apos;"><Return value="Success" failureReason="Success"/></DeviceCommandResponse>)"},
        {"blank id", 0, 0,
         R"(<DeviceCommandRequest requestId="  "><StopCapture/></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId="&#32; "><Return value="Success" failureReason="Success"/></DeviceCommandResponse>)"},
        {"last command answers", 0, 0,
         R"(<DeviceCommandRequest requestId="5"><StartCapture biometricPosition="BothIris"/><StopCapture/></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId="5"><Return value="Success" failureReason="Success"/></DeviceCommandResponse>)"},
        {"first request element of several", 0, 0,
         R"(<x/><DeviceCommandRequest requestId="9"><StopCapture/></DeviceCommandRequest><DeviceCommandRequest requestId="10"><Subscribe/></DeviceCommandRequest>)",
         R"(<DeviceCommandResponse requestId="9"><Return value="Success" failureReason="Success"/></DeviceCommandResponse>)"},
        {"not XML", 0, 0, "DeviceCommandRequest StartCapture", ""},
        {"no command", 0, 0,
         R"(<DeviceCommandRequest requestId="3"><Other/></DeviceCommandRequest>)", ""},
        {"no request element", 0, 0,
         R"(<DeviceEventRequest requestId="3"><StopCapture/></DeviceEventRequest>)", ""},
        {"trailing text", 0, 0,
         R"(<DeviceCommandRequest requestId="3"><StopCapture/></DeviceCommandRequest>junk)", ""},
    };
    // Results and call counts are reset for each case, so one case's SDK return values never leak
    // into the next.
    for (const Case& c : cases) {
        fakesdk::Reset();
        fakesdk::SetResult(Fn::StartCapture, c.startResult);
        fakesdk::SetResult(Fn::StopCapture, c.stopResult);
        // An empty string is the reply for every request that is refused or not understood.
        EXPECT_EQ(ParseRequest(c.request), c.reply) << c.name;
    }
}

TEST_F(CaptureProtocolTest, StartCaptureReadsItsAttributesAndThePortFromSettings) {
    connector.settings.VideoSocketServerPort = 2602;
    EXPECT_EQ(
        ParseRequest(
            R"(<DeviceCommandRequest requestId="1"><StartCapture biometricPosition="Right Iris"/></DeviceCommandRequest>)"),
        R"(<DeviceCommandResponse requestId="1"><Return value="Success" failureReason="Success"/><Video videoURI="127.0.0.1:2602"/></DeviceCommandResponse>)");
    // LastStartCapture holds the arguments of the fake SDK's most recent StartCapture call. "Right
    // Iris", spelled with a space, is accepted as a position.
    ASSERT_TRUE(fakesdk::LastStartCapture().has_value());
    EXPECT_EQ(fakesdk::LastStartCapture()->eyes, 2);
    // Wrong case keeps the previous position.
    ParseRequest(
        R"(<DeviceCommandRequest><StartCapture biometricPosition="bothiris"/></DeviceCommandRequest>)");
    // "bothiris" matches no position, so the call goes ahead with eyes still at 2 from the first
    // request.
    EXPECT_EQ(fakesdk::LastStartCapture()->eyes, 2);
}

TEST_F(CaptureProtocolTest, ForceCaptureRecordsItsRequestIdAndOutcome) {
    RequestOutcome outcome;
    ParseRequest(R"(<DeviceCommandRequest requestId="x1"><ForceCapture/></DeviceCommandRequest>)",
                 &outcome);
    // The request id of a ForceCapture is kept in a global, and the same id goes into the outcome
    // passed in.
    EXPECT_EQ(g_ForceCaptureRequestId, "x1");
    EXPECT_TRUE(outcome.ranForceCapture);
    EXPECT_EQ(outcome.requestId, "x1");
    // The fake SDK sees ForceCapture as a single StopCapture call.
    EXPECT_EQ(fakesdk::CallCount(Fn::StopCapture), 1);

    RequestOutcome other;
    ParseRequest(R"(<DeviceCommandRequest requestId="x2"><StopCapture/></DeviceCommandRequest>)",
                 &other);
    EXPECT_FALSE(other.ranForceCapture);
    // A later request that is not ForceCapture leaves the stored id as it was.
    EXPECT_EQ(g_ForceCaptureRequestId, "x1");
}

TEST_F(CaptureProtocolTest, OversizeAndDeeplyNestedTextsAreRefusedBeforeParsing) {
    const std::string open = "<DeviceCommandRequest requestId=\"1\">";
    const std::string close = "</DeviceCommandRequest>";
    // Unclosed levels by the hundred thousand would exhaust the reader's stack.
    std::string bomb = open;
    for (int i = 0; i < 100000; ++i) bomb += "<a>";
    EXPECT_EQ(ParseRequest(bomb), "");

    std::string nested = open;
    // The depth count must skip quoted values, so every one of these 200 elements counts as an
    // open level and the limit is passed.
    for (int i = 0; i < 200; ++i) nested += "<a x=\"/>\">";  // '/>' inside values closes nothing
    EXPECT_EQ(ParseRequest(nested + "<StopCapture/>" + close), "");

    // Within the limit the request runs.
    std::string fine = open + "<StopCapture/>";
    // Writing the test as i + 3 < limit avoids unsigned underflow. The request element plus limit
    // − 3 nested elements gives limit − 2 levels, which stays under the bound.
    for (std::size_t i = 0; i + 3 < kMaxXmlNestingDepth; ++i) fine += "<a>";
    for (std::size_t i = 0; i + 3 < kMaxXmlNestingDepth; ++i) fine += "</a>";
    EXPECT_NE(ParseRequest(fine + close), "");

    std::string large = open + "<StopCapture/>" + close;
    // The trailing spaces are well-formed XML, but they push the text past kMaxRequestLength, so
    // the length check alone refuses it.
    large += std::string(kMaxRequestLength, ' ');
    EXPECT_EQ(ParseRequest(large), "");
    // Only the request within the limits reached the SDK. The bomb, the nested text and the
    // oversize text were all refused before any command ran.
    EXPECT_EQ(fakesdk::CallCount(Fn::StopCapture), 1);
}

// Comments, CDATA, processing instructions and DOCTYPE internal subsets add no depth. Closing tags
// that have no matching opening tag never take the count below zero.
TEST(XmlNestingDepthTest, CountsWhatTheReaderWouldDescendInto) {
    struct Case {
        const char* text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"", 0},
        {"<a/>", 1},
        {"<a><b/><c></c></a>", 2},
        {"<a><b><c>", 3},
        {"<a x='>'><b y=\"</a>\">", 2},
        {"<a x=\"/>\"><b>", 2},
        {"<!-- <a><b> --><c>", 1},
        {"<![CDATA[<a><b>]]><c>", 1},
        {"<?xml version=\"1.0\"?><?pi <a> ?><c>", 1},
        {"<!DOCTYPE d [ <!ENTITY e \"<a>\"> [<b>] ]><c>", 1},
        // Not a DOCTYPE to the reader: it ends at the first '>' and the rest is read as elements.
        {"<!X [ ><a><b> ]>", 2},
        {"<!DOCTYPEx [ ><a> ]>", 1},
        {"</a></a><b>", 1},
        // Quotes belong to names unless they open a value after '='.
        {"<R\xA0x\"><F/></R>", 2},
        {"<a b\"c=\"x\"><d>", 2},
        // Where the reader fails it descends no further.
        {"<a b><c><d>", 1},
        {"< a><b>", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(XmlNestingDepth(c.text, 100), c.depth) << c.text;
    // With a limit of 2, five opening tags give 3 and not 5. Counting one level past the limit is
    // enough for the caller to refuse the text.
    EXPECT_EQ(XmlNestingDepth("<a><a><a><a><a>", 2), 3u);  // stops once past the limit
}

// The expected values match strtol clamping then a cut to the low byte. An overflowing positive
// number clamps to LONG_MAX, whose low byte is 255. An overflowing negative number clamps to
// LONG_MIN, whose low byte is 0. "256" wraps to 0, "-1" wraps to 255, and text with no digits
// reads as 0.
TEST(FormatIdTest, ReadsLikeAtoiCutToEightBits) {
    struct Case {
        const char* text;
        uint8_t value;
    };
    const Case cases[] = {{"1", 1},
                          {" +2", 2},
                          {"255", 255},
                          {"256", 0},
                          {"-1", 255},
                          {"12abc", 12},
                          {"", 0},
                          {"abc", 0},
                          {"99999999999999999999", 255},
                          {"-99999999999999999999", 0}};
    for (const Case& c : cases) EXPECT_EQ(FormatIdFromText(c.text), c.value) << c.text;
}

}  // namespace
