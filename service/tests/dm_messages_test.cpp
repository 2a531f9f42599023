// The DM link's texts: request bytes, reply reading, reply framing, the heartbeat rule and the
// event texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "DMClient.h"
#include "DMMessages.h"
#include "DeviceEvents.h"
#include "Guid.h"
#include "VDMConnector.h"

namespace {

// The request id the fixed GUID source in FixedGuid produces; tests that call the builders without
// CreateRequestId pass it directly.
const char* const kG = "01234567-89AB-CDEF-0123-456789ABCDEF";

// Replaces the GUID generator so every CreateRequestId call in a test returns kG, which lets whole
// request texts be compared exactly; TearDown restores the default source so later tests get
// random ids again.
class FixedGuid : public ::testing::Test {
protected:
    void SetUp() override {
        // The source fills the Guid in place and returns true on success; these field values make
        // the uppercase text form equal kG, and a source that returns false makes CreateRequestId
        // yield an empty id instead.
        SetGuidSource([](Guid& g) {
            g.Data1 = 0x01234567;
            g.Data2 = 0x89AB;
            g.Data3 = 0xCDEF;
            const uint8_t tail[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
            std::memcpy(g.Data4, tail, 8);
            return true;
        });
    }
    // An empty function object restores the default generator; without it, a later test calling
    // CreateRequestId twice would get equal ids.
    void TearDown() override { SetGuidSource({}); }
};

// Each request is a single line of XML with no declaration and no whitespace between elements;
// only Connect carries version attributes, and the removal URI is the address and port joined by a
// colon.
TEST_F(FixedGuid, ConnectPingAndRemovalAreWrittenCompactWithoutDeclaration) {
    EXPECT_EQ(BuildConnectRequestText(CreateRequestId()),
              std::string("<DeviceManagerEventRequest requestId=\"") + kG +
                  "\" version=\"1.0\"><Connect apiVersion=\"1.0\"><VDM vendor=\"Torvan Quelmix\" "
                  "vdmName=\"Torvan KALDRO VDM\" vdmVersion=\"1.0\"/></Connect>"
                  "</DeviceManagerEventRequest>");
    EXPECT_EQ(BuildPingRequestText(CreateRequestId()),
              std::string("<DeviceManagerEventRequest requestId=\"") + kG +
                  "\"><Ping vdmName=\"Torvan KALDRO VDM\"/></DeviceManagerEventRequest>");
    EXPECT_EQ(BuildRemovalRequestText(CreateRequestId(), DeviceUri("10.1.2.3", 1599)),
              std::string("<DeviceManagerEventRequest requestId=\"") + kG +
                  "\"><Removal deviceURI=\"10.1.2.3:1599\"/></DeviceManagerEventRequest>");
}

// Not a fixture test, so the real generator runs: two ids must differ, and each must be uppercase
// hex in 8-4-4-4-12 groups.
TEST(RequestId, IsAnUpperCaseGuidOrEmptyWhenTheGeneratorFails) {
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    const std::string a = CreateRequestId();
    const std::string b = CreateRequestId();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);

    // With a failing generator the id is empty, and the builders still write requestId with an
    // empty value rather than dropping the attribute.
    SetGuidSource([](Guid&) { return false; });
    EXPECT_EQ(CreateRequestId(), "");
    EXPECT_THAT(BuildPingRequestText(CreateRequestId()),
                ::testing::StartsWith("<DeviceManagerEventRequest requestId=\"\">"));
    // This test has no TearDown, so it restores the default source itself.
    SetGuidSource({});
}

// The record the SDK fills for the scanner.
DeviceInfo ScannerInfo() {
    // Zeroing first leaves every unset number at 0 and every char array empty, so untouched fields
    // show up in the Arrival text as false capabilities and empty strings.
    DeviceInfo info;
    std::memset(&info, 0, sizeof info);
    std::strcpy(info.modality, "TwoIris");
    std::strcpy(info.deviceMake, "Maker");
    std::strcpy(info.deviceModel, "KALDRO");
    std::strcpy(info.hardwareRev, "1.2");
    std::strcpy(info.firmwareRev, "01.00.02.01");
    std::strcpy(info.serialNumber, "SN0001");
    info.video = 1;
    info.autoCapture = 1;
    info.disableAutoCapture = 1;
    std::strcpy(info.videoFormatId, "1");
    // Position 0 is written as two FrameType entries, LeftIris then RightIris, while the frame
    // buffer records BothIris.
    info.biometricPosition = 0;
    info.videoWidth = 640;
    info.videoHeight = 480;
    std::strcpy(info.pixelFormat, "Gray8");
    info.pixelResolution = 500;
    std::strcpy(info.sampleFormats[0].formatId, "1");
    std::strcpy(info.sampleFormats[0].sampleFormatId, "ISO_IEC_19794_6_2005");
    std::strcpy(info.sampleFormats[0].views, "2");
    info.sampleFormats[0].width = 320;
    info.sampleFormats[0].height = 240;
    info.sampleFormats[0].pixelResolution = 500;
    // A formatId of "0" marks a sample entry unused, so entries 1 to 4 are skipped and only entry
    // 0 appears under SampleFormats.
    for (int i = 1; i < 5; ++i) std::strcpy(info.sampleFormats[i].formatId, "0");
    return info;
}

// Text buffers the Arrival builder writes into; Refs hands them over by reference, so after a
// build the test can inspect each part's strings, and a second build with the same Texts reuses
// them.
struct Texts {
    DeviceDescription dd;
    CapabilitiesTexts caps;
    VideoFormatTexts video;
    FrameTypeTexts frame;
    std::array<SampleFormatTexts, 5> samples;
    ArrivalTexts Refs() { return ArrivalTexts{dd, caps, video, frame, samples}; }
};

// Capability bytes become "true" or "false", sizes "width,height", and resolutions gain a "ppi"
// suffix, all checked against the full text.
TEST_F(FixedGuid, ArrivalForTheScannerMatchesTheWireForm) {
    Texts t;
    const std::string text = BuildArrivalRequestText(
        CreateRequestId(), DeviceUri("127.0.0.1", 1501), ScannerInfo(), t.Refs());
    EXPECT_EQ(
        text,
        std::string("<DeviceManagerEventRequest requestId=\"") + kG +
            "\"><Arrival vdmName=\"Torvan KALDRO VDM\" deviceURI=\"127.0.0.1:1501\" "
            "modality=\"TwoIris\" deviceMake=\"Maker\" deviceModel=\"KALDRO\" "
            "hardwareRev=\"1.2\" firmwareRev=\"01.00.02.01\" serialNumber=\"SN0001\">"
            "<Capabilities detection=\"false\" video=\"true\" autoCapture=\"true\" "
            "disableAutoCapture=\"true\" userFeedback=\"false\" graphicalFeedback=\"false\">"
            "<VideoFormats><VideoFormat videoFormatId=\"1\" modality=\"TwoIris\">"
            "<FrameType biometricPosition=\"LeftIris\" size=\"640,480\" pixelFormat=\"Gray8\" "
            "pixelResolution=\"500ppi\"/>"
            "<FrameType biometricPosition=\"RightIris\" size=\"640,480\" "
            "pixelFormat=\"Gray8\" pixelResolution=\"500ppi\"/>"
            "</VideoFormat></VideoFormats><SampleFormats>"
            "<SampleFormat formatId=\"1\" sampleFormatId=\"ISO_IEC_19794_6_2005\" views=\"2\" "
            "size=\"320,240\" pixelResolution=\"500ppi\"/>"
            "</SampleFormats></Capabilities></Arrival></DeviceManagerEventRequest>");
    // An unused sample entry leaves its buffer untouched, which is why entry 1 is still empty
    // here.
    EXPECT_EQ(t.dd.deviceURI, "127.0.0.1:1501");
    EXPECT_EQ(t.frame.biometricPosition, "BothIris");
    EXPECT_EQ(t.samples[0].size, "320,240");
    EXPECT_EQ(t.samples[1].formatId, "");
}

// Each case changes one field of the scanner record and checks that a fragment appears; the id and
// URI are passed as plain strings.
TEST_F(FixedGuid, ArrivalVariations) {
    struct Case {
        const char* name;
        void (*change)(DeviceInfo&);
        const char* expected;  // a piece the text must contain
    };
    // Any non-zero capability byte reads as true, and the five XML entities are escaped. An
    // all-space text gets its first space as a character reference. A char array with no
    // terminator is read only up to its size, five bytes for hardwareRev. Position 1 gives one
    // LeftIris frame, while an unknown position gives two frames with no biometricPosition.
    const Case cases[] = {
        {"no sample entry used",
         [](DeviceInfo& i) { std::strcpy(i.sampleFormats[0].formatId, "0"); },
         "</VideoFormats><SampleFormats/></Capabilities>"},
        {"capability byte 2 is true", [](DeviceInfo& i) { i.detection = 2; },
         "<Capabilities detection=\"true\""},
        {"entities", [](DeviceInfo& i) { std::strcpy(i.deviceMake, "A&\"<'"); },
         "deviceMake=\"A&amp;&quot;&lt;&apos;\""},
        {"negative width keeps its sign", [](DeviceInfo& i) { i.videoWidth = -640; },
         "size=\"-640,480\""},
        {"all-space text", [](DeviceInfo& i) { std::strcpy(i.serialNumber, "  "); },
         "serialNumber=\"&#32; \""},
        {"unterminated field stops at its end",
         [](DeviceInfo& i) { std::memset(i.hardwareRev, 'H', sizeof i.hardwareRev); },
         "hardwareRev=\"HHHHH\""},
        {"later entries in order",
         [](DeviceInfo& i) {
             // An entry counts as used once its formatId is anything but "0"; its other fields
             // stay zeroed, giving an empty sampleFormatId, a 0,0 size and 0ppi.
             std::strcpy(i.sampleFormats[3].formatId, "4");
             std::strcpy(i.sampleFormats[3].views, "1");
         },
         "pixelResolution=\"500ppi\"/><SampleFormat formatId=\"4\" sampleFormatId=\"\" "
         "views=\"1\" size=\"0,0\" pixelResolution=\"0ppi\"/></SampleFormats>"},
        {"left eye only names one frame type", [](DeviceInfo& i) { i.biometricPosition = 1; },
         "<VideoFormat videoFormatId=\"1\" modality=\"TwoIris\"><FrameType "
         "biometricPosition=\"LeftIris\" size=\"640,480\" pixelFormat=\"Gray8\" "
         "pixelResolution=\"500ppi\"/></VideoFormat>"},
        {"unknown position names no eye", [](DeviceInfo& i) { i.biometricPosition = 7; },
         "<FrameType size=\"640,480\" pixelFormat=\"Gray8\" pixelResolution=\"500ppi\"/>"
         "<FrameType size="},
    };
    // A fresh record and fresh buffers for every case keep one case's change from leaking into the
    // next.
    for (const Case& c : cases) {
        DeviceInfo info = ScannerInfo();
        c.change(info);
        Texts t;
        EXPECT_THAT(BuildArrivalRequestText(kG, "127.0.0.1:1501", info, t.Refs()),
                    ::testing::HasSubstr(c.expected))
            << c.name;
    }
}

// Buffers passed to the builder are not cleared between builds.
TEST(ArrivalTexts, SkippedEntryKeepsTheTextsOfAnEarlierArrival) {
    Texts t;
    DeviceInfo info = ScannerInfo();
    // The first build fills samples[0] from the used entry 0.
    BuildArrivalRequestText(kG, "u", info, t.Refs());
    std::strcpy(info.sampleFormats[0].formatId, "0");
    BuildArrivalRequestText(kG, "u", info, t.Refs());
    // The second build skipped entry 0, so its buffer still holds the text from the first build;
    // code reusing Texts cannot treat a buffer as describing the latest arrival.
    EXPECT_EQ(t.samples[0].sampleFormatId, "ISO_IEC_19794_6_2005");
}

// ParseRequestResponse succeeds only when it finds a DeviceManagerEventResponse and any heartBeat
// present converts. A reply with no ConnectResponse succeeds with heartBeat 0. A leading sibling
// element is passed over, and the last Return wins. Leading zeros and a sign are accepted, but
// whitespace and values outside int16 are refused. Non-XML, a different root and a truncated reply
// all fail with nothing filled.
TEST(ReadDMResponse, FillsOnlyWhatIsFoundAndConvertsHeartBeatStrictly) {
    struct Case {
        std::string reply;
        bool ok;
        int heartBeat;
        std::string returnValue;
    };
    // Builds a complete Connect reply with the heartBeat text spliced in verbatim, so each case
    // varies only that attribute.
    auto connect = [](const std::string& hb) {
        return "<DeviceManagerEventResponse requestId=\"R\"><Return value=\"Success\" "
               "failureReason=\"\"/><ConnectResponse apiVersion=\"1.0\" vendor=\"V\" dmName=\"N\" "
               "dmVersion=\"2.0\" heartBeat=\"" +
               hb + "\"/></DeviceManagerEventResponse>";
    };
    // heartBeat: a decimal integer, an optional sign, nothing else, -32768 to 32767.
    const Case cases[] = {
        {connect("30"), true, 30, "Success"},
        {connect("+30"), true, 30, "Success"},
        {connect("-5"), true, -5, "Success"},
        {connect("-0"), true, 0, "Success"},
        {connect("0030"), true, 30, "Success"},
        {connect("32767"), true, 32767, "Success"},
        {connect("-32768"), true, -32768, "Success"},
        {connect("000000000000000000000032767"), true, 32767, "Success"},
        {connect(" 30"), false, 0, "Success"},
        {connect("30 "), false, 0, "Success"},
        {connect("\t30"), false, 0, "Success"},
        {connect("3 0"), false, 0, "Success"},
        {connect("32768"), false, 0, "Success"},
        {connect("-32769"), false, 0, "Success"},
        {connect("65535"), false, 0, "Success"},
        {connect("99999"), false, 0, "Success"},
        {connect("4444444440"), false, 0, "Success"},
        {connect("99999999999999999999999999"), false, 0, "Success"},
        // Once overflowed the reader's arithmetic (undefined behaviour) before it was refused.
        {connect(std::string("34444") + "\xC9" + "44440"), false, 0, "Success"},
        {connect("abc"), false, 0, "Success"},
        {connect("3a"), false, 0, "Success"},
        {connect("1e3"), false, 0, "Success"},
        {connect("0x1E"), false, 0, "Success"},
        {connect("30.0"), false, 0, "Success"},
        {connect("+"), false, 0, "Success"},
        {connect("-"), false, 0, "Success"},
        {connect("+-5"), false, 0, "Success"},
        {connect("--5"), false, 0, "Success"},
        {connect(""), false, 0, "Success"},
        {"<DeviceManagerEventResponse requestId=\"R\"><Return value=\"Failed\" "
         "failureReason=\"x\"/></DeviceManagerEventResponse>",
         true, 0, "Failed"},
        {"<X/><DeviceManagerEventResponse><Return value=\"A\"/><Return value=\"B\"/>"
         "</DeviceManagerEventResponse>",
         true, 0, "B"},
        {"this is no XML at all", false, 0, ""},
        {"<Other requestId=\"R\"/>", false, 0, ""},
        {"<DeviceManagerEventResponse requestId=\"R\">", false, 0, ""},
    };
    // Each case starts from a default DMResponse, so the expected 0 and empty strings are simply
    // the untouched defaults after a refusal.
    for (const Case& c : cases) {
        DMResponse r;
        bool ok = CVDMConnector::ParseRequestResponse(c.reply, &r);
        EXPECT_EQ(ok, c.ok) << c.reply;
        EXPECT_EQ(r.heartBeat, c.heartBeat) << c.reply;
        EXPECT_EQ(r.returnValue, c.returnValue) << c.reply;
    }

    DMResponse full;
    ASSERT_TRUE(CVDMConnector::ParseRequestResponse(connect("7"), &full));
    EXPECT_EQ(full.requestId, "R");
    EXPECT_EQ(full.failureReason, "");
    EXPECT_EQ(full.apiVersion, "1.0");
    EXPECT_EQ(full.vendor, "V");
    EXPECT_EQ(full.dmName, "N");
    EXPECT_EQ(full.dmVersion, "2.0");
    // A null output pointer is refused even for a well-formed reply.
    EXPECT_FALSE(CVDMConnector::ParseRequestResponse(connect("7"), nullptr));

    // A failed conversion keeps the fields read before it.
    DMResponse partial;
    // A refused heartBeat does not undo earlier fields: requestId and the ConnectResponse
    // attributes before heartBeat stay filled.
    EXPECT_FALSE(CVDMConnector::ParseRequestResponse(connect("x"), &partial));
    EXPECT_EQ(partial.requestId, "R");
    EXPECT_EQ(partial.dmName, "N");
    // Attributes are read in document order: one written after a failing heartBeat stays empty.
    DMResponse early;
    EXPECT_FALSE(CVDMConnector::ParseRequestResponse(
        "<DeviceManagerEventResponse requestId=\"R\"><ConnectResponse dmName=\"N\" "
        "heartBeat=\"x\" vendor=\"V\"/></DeviceManagerEventResponse>",
        &early));
    EXPECT_EQ(early.dmName, "N");
    EXPECT_EQ(early.vendor, "");

    // The test expects the moved-from response to have empty strings and heartBeat reset to 0, so
    // DMResponse's move must reset its source.
    DMResponse moved = std::move(full);
    EXPECT_EQ(moved.heartBeat, 7);
    EXPECT_EQ(full.requestId, "");  // NOLINT: a move leaves the source empty
    EXPECT_EQ(full.heartBeat, 0);
}

// ScanReply reports Incomplete while a tag, quoted value, comment or the root element is still
// open. A '>' inside quotes, comments or CDATA does not count. The declaration and DOCTYPE before
// the root are skipped. Text that cannot start XML, a leading end tag, or a space after '<' gives
// NotXml.
TEST(ScanReply, TellsWhenOneTopLevelElementIsComplete) {
    struct Case {
        const char* text;
        ReplyState state;
    };
    const Case cases[] = {
        {"", ReplyState::Incomplete},
        {"<", ReplyState::Incomplete},
        {"<DeviceManagerEventResponse requestId=\"a>b\"", ReplyState::Incomplete},
        {"<DeviceManagerEventResponse requestId=\"a>b\">", ReplyState::Incomplete},
        {"<A><B/></A", ReplyState::Incomplete},
        {"<A><B/></A>", ReplyState::Complete},
        {"<A/>", ReplyState::Complete},
        {"  <?xml version=\"1.0\"?>\n<!-- hi --><A x='/>'><![CDATA[</A>]]></A>",
         ReplyState::Complete},
        {"<!DOCTYPE A [<!ENTITY e \"x\">]><A/>", ReplyState::Complete},
        {"<!-", ReplyState::Incomplete},
        {"<A><!-- </A> --", ReplyState::Incomplete},
        {"this is no XML at all", ReplyState::NotXml},
        {"</A>", ReplyState::NotXml},
        {"< A/>", ReplyState::NotXml},
    };
    for (const Case& c : cases) EXPECT_EQ(ScanReply(c.text), c.state) << c.text;
}

// Times are in microseconds and heartBeat in seconds. A last time of kNotADateTime is always due.
// Otherwise a ping is due once now - last reaches heartBeat * 1'000'000: with heartBeat 5 and last
// 0, 4'999'999 is not due and 5'000'000 is. A zero or negative heartBeat is always due.
TEST(PingDue, FirstAtOnceThenEveryPeriodInWholeSeconds) {
    using dmclient::kNotADateTime;
    using dmclient::PingDue;
    struct Case {
        int64_t last, now;
        int16_t heartBeat;
        bool due;
    };
    const Case cases[] = {
        {kNotADateTime, 0, 30, true},
        {0, 999'999, 1, false},
        {0, 1'000'000, 1, true},
        {0, 4'999'999, 5, false},
        {0, 5'000'000, 5, true},
        {0, 0, 0, true},
        {0, 0, -5, true},
        {0, 29'999'999, 30, false},
        {0, 40'000'000, 30, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PingDue(c.last, c.now, c.heartBeat), c.due)
            << c.last << " " << c.now << " " << c.heartBeat;
}

// Only text that splits into exactly two fields, with PING, ATTACHED or DETACHED as the second, is
// classified; three fields, one field or an unknown word give None.
TEST(ClassifyDeviceEvent, SplitsAtEveryColonAndReadsTheSecondField) {
    struct Case {
        const char* text;
        DeviceEventKind kind;
    };
    const Case cases[] = {
        {"PING:PING", DeviceEventKind::Ping},
        {"KALDRO:ATTACHED", DeviceEventKind::Attached},
        {"KALDRO:DETACHED", DeviceEventKind::Detached},
        {"a:b:ATTACHED", DeviceEventKind::None},
        {"x", DeviceEventKind::None},
        {"KALDRO:FOO", DeviceEventKind::None},
        {"", DeviceEventKind::None},
    };
    // One vector is reused across calls to show that each call replaces its contents rather than
    // appending.
    std::vector<std::string> fields;
    for (const Case& c : cases) EXPECT_EQ(ClassifyDeviceEvent(c.text, fields), c.kind) << c.text;
    ClassifyDeviceEvent("KALDRO:ATTACHED", fields);
    // After all the earlier cases, the vector holds only the last call's two fields.
    EXPECT_EQ(fields, (std::vector<std::string>{"KALDRO", "ATTACHED"}));
}

}  // namespace
