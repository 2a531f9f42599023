// The sample channel through the running capture server with the fake SDK: a capture started on
// the XML port, completed or previewed by SDK callbacks, fetched over the sample port, both with a
// raw BER client and with the capture_client program, and compared byte for byte with the images
// the SDK handed to the service.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Ber.h"
#include "CaptureControl.h"
#include "FakeSdk.h"
#include "IsoRecord.h"
#include "SampleCodec.h"
#include "Server.h"
#include "ServiceTestSupport.h"
#include "VDMConnector.h"
#include "sample_bmp.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using fakesdk::Fn;
using sample_test::ExpectedRaw;
using vdmtest::Client;

constexpr int kLeftSeed = 3;
constexpr int kRightSeed = 77;

// Builds the XML StartCapture command for one position; the requestId is echoed in the reply, and
// the Success check in StartCapture depends on the capture being accepted.
std::string StartRequest(const std::string& id, const std::string& position) {
    return R"(<DeviceCommandRequest requestId=")" + id + R"("><StartCapture biometricPosition=")" +
           position +
           R"(" allowManualCapture="false" videoFormatId="1" sampleFormatId="1"/></DeviceCommandRequest>)";
}

// Encodes a sample request as SEQUENCE { INTEGER 0, INTEGER code, OCTET STRING id }, sized exactly
// before writing so the Writer fills the string with no slack.
std::string SampleRequest(int code, const std::string& id) {
    // The 6 covers two INTEGER elements of three bytes each (tag, length, one value byte), which
    // holds for the codes 0 and 1 the tests send.
    const std::size_t content = 6 + vdm::ber::ElementSize(id.size());
    std::string out(vdm::ber::ElementSize(content), '\0');
    vdm::ber::Writer writer{
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size())};
    writer.Header(vdm::ber::kSequence, content);
    writer.Integer(0);
    writer.Integer(code);
    writer.OctetString({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
    return out;
}

// One whole BER reply from the client's stream, or nothing within the time limit.
std::optional<Bytes> NextBerReply(Client& client, std::chrono::milliseconds timeout = 5s) {
    // The deadline covers the whole wait, so repeated short reads cannot stretch it.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const std::string& b = client.buffer;
        if (b.size() >= 2) {
            std::size_t head = 2;
            // Short form: the second byte is the content length itself, as in 0x0B for a 13-byte
            // request.
            std::uint64_t length = static_cast<std::uint8_t>(b[1]);
            // Long form: the low seven bits count the length octets that follow; for a reply
            // starting 0x30 0x83 the head is 5 bytes and the next three bytes give the content
            // length, so 614526 bytes in total means 614521 of content.
            if (length & 0x80) {
                const std::size_t octets = length & 0x7F;
                if (b.size() >= 2 + octets) {
                    head += octets;
                    length = 0;
                    for (std::size_t i = 0; i < octets; ++i)
                        length = (length << 8) | static_cast<std::uint8_t>(b[2 + i]);
                } else {
                    // The length octets have not all arrived yet; this marker keeps the reply from
                    // being cut before its size is known.
                    length = ~std::uint64_t{0};
                }
            }
            if (length != ~std::uint64_t{0} && b.size() >= head + length) {
                Bytes reply(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(head + length));
                // Only this reply is taken off the buffer, so bytes of a following reply stay for
                // the next call.
                client.buffer.erase(0, reply.size());
                return reply;
            }
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        // A false return from ReadFor ends the wait at once rather than spinning until the
        // deadline.
        if (!client.ReadFor(20ms)) return std::nullopt;
    }
}

// Status and reason start at -1 so a reply that fails to parse can never pass a check expecting 1,
// 2 or 0.
struct Reply {
    std::string requestId;
    std::int64_t status = -1, reason = -1;
    std::string formatName;
    Bytes record;
};

// Reads SEQUENCE { type, requestId, SEQUENCE { status, reason }, SEQUENCE { formatName, record }
// }; a mismatch fails the test but still returns whatever fields were read.
Reply Parse(const Bytes& bytes) {
    Reply reply;
    vdm::ber::Reader reader{std::span<const std::uint8_t>(bytes)};
    vdm::ber::Reader message({}), result({}), sample({});
    std::span<const std::uint8_t> id, name, record;
    std::int64_t type = 0;
    EXPECT_TRUE(reader.ReadSequence(message) && message.ReadInteger(type) &&
                message.ReadOctetString(id) && message.ReadSequence(result) &&
                result.ReadInteger(reply.status) && result.ReadInteger(reply.reason) &&
                message.ReadSequence(sample) && sample.ReadOctetString(name) &&
                sample.ReadOctetString(record));
    reply.requestId.assign(id.begin(), id.end());
    reply.formatName.assign(name.begin(), name.end());
    reply.record.assign(record.begin(), record.end());
    return reply;
}

// No bounds check: callers assert the record size first so that at plus length stays inside.
Bytes Slice(const Bytes& bytes, std::size_t at, std::size_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

class SampleEndToEndTest : public ::testing::Test {
protected:
    // The fake SDK and the capture texts are reset so that call counts and records from an earlier
    // test cannot leak in; the test waits for the server to run so its clients do not connect
    // before the ports listen.
    void SetUp() override {
        fakesdk::Reset();
        ResetCaptureTexts();
        const vdmtest::Ports ports = vdmtest::SetFreePorts(connector);
        xmlPort = ports.xml;
        videoPort = ports.video;
        samplePort = ports.sample;
        serverThread = std::jthread([] { CVDMConnector::VDMServerThreadFunc(); });
        ASSERT_TRUE(vdmtest::WaitUntil([] { return IsVDMServerRunning(); }, 5s, 5ms));
    }
    void TearDown() override {
        // The server must be stopped first, otherwise join would wait on a thread that never ends.
        CVDMConnector::StopVDMServer();
        if (serverThread.joinable()) serverThread.join();
        // Releasing the records keeps the next test's "no frame yet" case true.
        CVDMConnector::ReleaseCaptureRecords();
        ResetCaptureTexts();
    }

    void StartCapture(const std::string& position) {
        // The connection closes when this Client goes out of scope, which is why a later test
        // waits for the session count to fall to 0.
        Client xml(xmlPort);
        ASSERT_TRUE(xml.Send(StartRequest("start-1", position)));
        ASSERT_NE(xml.NextMessage().find("value=\"Success\""), std::string::npos);
    }

    // The images as the SDK's completion (or preview) thread hands them over.
    void Deliver(bool final) {
        // A jthread joins when it leaves scope, so Deliver returns only after the callback has
        // stored the images, and a caller may change left straight afterwards.
        std::jthread sdk([&] {
            ImagePara images{left.data(), static_cast<int32_t>(left.size()), right.data(),
                             static_cast<int32_t>(right.size())};
            if (final) {
                CVDMConnector::CaptureCompleteCallBack(0, eyes.data(), &images);
            } else {
                CVDMConnector::CapturePreviewCallBack(0, eyes.data(), &images);
            }
        });
    }

    CVDMConnector connector;
    uint16_t xmlPort = 0, videoPort = 0, samplePort = 0;
    std::jthread serverThread;
    Bytes left = sample_test::MakeBmp(kLeftSeed);
    Bytes right = sample_test::MakeBmp(kRightSeed);
    std::array<int32_t, 8> eyes = {85, 1, 2, 3, 70, 4, 5, 6};
};

// A preview request (code 1) before any frame is refused, yet it still echoes the id and names the
// format, with an empty record.
TEST_F(SampleEndToEndTest, PreviewBeforeAnyFrameIsRefusedWithReasonSeven) {
    StartCapture("BothIris");
    Client sample(samplePort);
    ASSERT_TRUE(sample.Send(SampleRequest(1, "abc")));
    const auto reply = NextBerReply(sample);
    ASSERT_TRUE(reply);
    const Reply parsed = Parse(*reply);
    EXPECT_EQ(parsed.status, 2);
    EXPECT_EQ(parsed.reason, 7);
    EXPECT_EQ(parsed.requestId, "abc");
    EXPECT_EQ(parsed.formatName, "ISO_IEC_19794_6_2005");
    EXPECT_TRUE(parsed.record.empty());
}

TEST_F(SampleEndToEndTest, FinalAndPreviewRecordsCarryTheSdksImages) {
    StartCapture("BothIris");
    Deliver(false);
    // The preview frame, then a different final pair: each request code finds its own.
    left = sample_test::MakeBmp(kLeftSeed + 1);
    Deliver(true);

    // The capture's own connection has gone; then both of these join the sample port.
    ASSERT_TRUE(vdmtest::WaitUntil([] { return VDMServerSessionCount() == 0; }, 5s, 2ms));
    Client sample(samplePort), bystander(samplePort);
    // Both connections must have joined before the first request; otherwise the bystander could
    // miss the broadcast.
    ASSERT_TRUE(vdmtest::WaitUntil([] { return VDMServerSessionCount() == 2; }, 5s, 2ms));
    struct Case {
        int code;
        int leftSeed;
    };
    for (const Case c : {Case{0, kLeftSeed + 1}, Case{1, kLeftSeed}}) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(sample.Send(SampleRequest(c.code, "abc")));
        const auto reply = NextBerReply(sample);
        ASSERT_TRUE(reply);
        // The reply is the 614473-byte record plus 53 bytes of BER framing around it for the id
        // "abc".
        EXPECT_EQ(reply->size(), 614526u);
        const Reply parsed = Parse(*reply);
        EXPECT_EQ(parsed.status, 1);
        EXPECT_EQ(parsed.reason, 0);
        ASSERT_EQ(parsed.record.size(), 614473u);
        // Each eye's image begins 14 bytes past its eye byte, at 45 + 14 = 59 for the first eye
        // and 307259 + 14 = 307273 for the second.
        EXPECT_EQ(Slice(parsed.record, 59, kRawImageLength), ExpectedRaw(c.leftSeed));
        EXPECT_EQ(Slice(parsed.record, 307273, kRawImageLength), ExpectedRaw(kRightSeed));
        // Every client of the sample port gets the reply.
        const auto copy = NextBerReply(bystander);
        ASSERT_TRUE(copy);
        EXPECT_EQ(*copy, *reply);
    }
}

TEST_F(SampleEndToEndTest, AReplyTooLongForOneMessageIsRefusedWhole) {
    StartCapture("BothIris");
    Deliver(true);
    Client sample(samplePort);
    struct Case {
        std::size_t idLength;
        int status;
        std::size_t size;
    };
    // With an id of 176 bytes the reply fills MaxMessageLength exactly; one byte more would
    // overflow it, so the whole record is refused with status 2 in a 220-byte reply that still
    // echoes the id.
    for (const Case c : {Case{176, 1, MaxMessageLength}, Case{177, 2, 220}}) {
        SCOPED_TRACE(c.idLength);
        const std::string id(c.idLength, 'n');
        ASSERT_TRUE(sample.Send(SampleRequest(0, id)));
        const auto reply = NextBerReply(sample);
        ASSERT_TRUE(reply) << "the client would wait forever for a cut reply";
        EXPECT_EQ(reply->size(), c.size);
        const Reply parsed = Parse(*reply);
        EXPECT_EQ(parsed.status, c.status);
        EXPECT_EQ(parsed.requestId, id);
    }
}

// The whole road as a user runs it: capture_client starts a left-eye capture, waits for
// CaptureComplete and writes the record and the eye's PNG; the record holds exactly the image the
// SDK delivered.
TEST_F(SampleEndToEndTest, CaptureClientWritesTheRecordOfTheDeliveredImages) {
    const std::string program = std::string(VDM_BIN_DIR) + "/capture_client";
    const vdmtest::TempDir temp("sample_e2e");
    const auto folder = temp.Path() / "out";
    std::string output;
    int status = -1;
    // The byte count is taken before the client starts, so a rise in it shows that this client's
    // request was handled.
    const std::size_t handled = VDMServerBytesHandled();
    // The client runs on its own thread because it blocks until a capture completes, which only
    // Deliver below can bring about.
    std::thread run([&] {
        const std::string command = program + " --port " + std::to_string(xmlPort) +
                                    " --position BothIris --timeout 10 --out " + folder.string();
        FILE* pipe = ::popen(command.c_str(), "r");
        char chunk[4096];
        while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) output += chunk;
        status = ::pclose(pipe);
    });
    // The client's request handled to the end: the SDK was asked and the connection waits.
    EXPECT_TRUE(vdmtest::WaitUntil(
        [&] {
            // Delivering before the SDK has been asked to start would find no capture to complete.
            return fakesdk::CallCount(Fn::StartCapture) >= 1 && VDMServerBytesHandled() > handled;
        },
        5s, 2ms));
    Deliver(true);
    run.join();
    ASSERT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find(folder.string()), std::string::npos) << output;

    std::ifstream in(folder / "record.iso", std::ios::binary);
    const Bytes record((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(record.size(), 614473u);
    // The eye bytes show the order inside the two-eye record: left marked 2 first, right marked 1
    // second.
    EXPECT_EQ(record[45], 2);      // left first
    EXPECT_EQ(record[307259], 1);  // then right
    EXPECT_EQ(Slice(record, 59, kRawImageLength), ExpectedRaw(kLeftSeed));
    EXPECT_EQ(Slice(record, 307273, kRawImageLength), ExpectedRaw(kRightSeed));
    EXPECT_TRUE(std::filesystem::exists(folder / "left.png"));
    EXPECT_TRUE(std::filesystem::exists(folder / "right.png"));
}

}  // namespace
