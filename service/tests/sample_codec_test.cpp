// The sample channel's BER glue: request decoding (strict), reply encoding (golden bytes), the
// request-code mapping onto the record builder, and replies that always fit one message.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Ber.h"
#include "IsoRecord.h"
#include "SampleCodec.h"
#include "sample_bmp.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts, in order, into one buffer.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The string's characters as bytes, with no terminating zero.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// A RequestMessage with an arbitrary id, encoded minimally.
Bytes Request(int code, const std::string& id) {
    // Each INTEGER is counted as three bytes (tag, length, one content octet), which holds only
    // for codes that fit in one octet, as the codes used here do. ElementSize adds the tag and
    // length octets to a content size.
    const std::size_t content = 3 + 3 + vdm::ber::ElementSize(id.size());
    // The buffer is exactly the outer element's size, so the writer fills it with no slack.
    Bytes out(vdm::ber::ElementSize(content));
    vdm::ber::Writer writer{std::span<std::uint8_t>(out)};
    writer.Header(vdm::ber::kSequence, content);
    writer.Integer(0);
    writer.Integer(code);
    writer.OctetString({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
    return out;
}

// A reply read back with the strict reader; also proves the reply is well-formed and whole.
struct Reply {
    // The -1 defaults make a field the parse never reached stand apart from a real 0.
    std::int64_t messageType = -1;
    std::string requestId;
    std::int64_t status = -1;
    std::int64_t reason = -1;
    std::string formatName;
    Bytes record;
};

// Reads SEQUENCE { messageType, requestId, SEQUENCE { status, reason }, SEQUENCE { formatName,
// record } }. Using EXPECT rather than ASSERT lets a malformed reply report each failed step while
// still returning the fields read so far.
Reply Parse(const Bytes& bytes) {
    Reply reply;
    vdm::ber::Reader reader{std::span<const std::uint8_t>(bytes)};
    vdm::ber::Reader message{{}}, result{{}}, sample{{}};
    std::span<const std::uint8_t> id, name, record;
    EXPECT_TRUE(reader.ReadSequence(message));
    // Nothing may follow the outer SEQUENCE; this check is what proves the reply whole.
    EXPECT_TRUE(reader.Remaining().empty());
    EXPECT_TRUE(message.ReadInteger(reply.messageType));
    EXPECT_TRUE(message.ReadOctetString(id));
    EXPECT_TRUE(message.ReadSequence(result));
    EXPECT_TRUE(result.ReadInteger(reply.status));
    EXPECT_TRUE(result.ReadInteger(reply.reason));
    EXPECT_TRUE(message.ReadSequence(sample));
    EXPECT_TRUE(sample.ReadOctetString(name));
    EXPECT_TRUE(sample.ReadOctetString(record));
    reply.requestId.assign(id.begin(), id.end());
    reply.formatName.assign(name.begin(), name.end());
    reply.record.assign(record.begin(), record.end());
    return reply;
}

TEST(SampleDecode, AcceptsValidRequests) {
    struct Case {
        const char* name;
        Bytes input;
        int16_t messageType;
        int16_t requestCode;
        std::string requestId;
    };
    // Decoding is lenient beyond the structure. It accepts long-form lengths, bytes after the
    // sequence and extra members after requestId. Integers are cut to 16 bits, so 0x010000 gives 0
    // and the eight octets ending 0x80 0x01 give 0x8001 = -32767. The id stops at its first zero
    // byte.
    const Case cases[] = {
        {"example",
         {0x30, 0x0B, 0x02, 0x01, 0x00, 0x02, 0x01, 0x05, 0x04, 0x03, 'a', 'b', 'c'},
         0,
         5,
         "abc"},
        {"empty integers",
         {0x30, 0x09, 0x02, 0x00, 0x02, 0x00, 0x04, 0x03, 'a', 'b', 'c'},
         0,
         0,
         "abc"},
        {"non-minimal lengths",
         {0x30, 0x81, 0x0C, 0x02, 0x01, 0x07, 0x02, 0x81, 0x01, 0x01, 0x04, 0x82, 0x00, 0x01, 'z'},
         7,
         1,
         "z"},
        {"bytes after the sequence",
         {0x30, 0x0B, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x03, 'a', 'b', 'c', 0xFF, 0x00},
         0,
         0,
         "abc"},
        {"members after requestId",
         {0x30, 0x0E, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x03, 'a', 'b', 'c', 0x02, 0x01,
          0x09},
         0,
         0,
         "abc"},
        {"65536 keeps its low bits",
         {0x30, 0x0A, 0x02, 0x01, 0x01, 0x02, 0x03, 0x01, 0x00, 0x00, 0x04, 0x00},
         1,
         0,
         ""},
        {"-1", {0x30, 0x08, 0x02, 0x01, 0x00, 0x02, 0x01, 0xFF, 0x04, 0x00}, 0, -1, ""},
        {"8-octet integer",
         {0x30, 0x0F, 0x02, 0x01, 0x00, 0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x01,
          0x04, 0x00},
         0,
         -32767,
         ""},
        {"id cut at zero",
         {0x30, 0x0D, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x05, 'a', 'b', 0x00, 'c', 'd'},
         0,
         0,
         "ab"},
        {"200-byte id", Request(1, std::string(200, 'x')), 0, 1, std::string(200, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BerRequestFields fields;
        ASSERT_TRUE(DecodeBerRequest(c.input, &fields));
        EXPECT_EQ(fields.messageType, c.messageType);
        EXPECT_EQ(fields.requestCode, c.requestCode);
        EXPECT_EQ(fields.requestId, c.requestId);
    }
}

TEST(SampleDecode, RejectsInvalidRequests) {
    const Bytes body = {0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x03, 'a', 'b', 'c'};
    struct Case {
        const char* name;
        Bytes input;
    };
    // Each input breaks one rule: a wrong tag or class, an indefinite length, more than eight
    // length octets, a length past the buffer (including the largest eight-octet length) or past
    // the SEQUENCE, a nine-octet integer, a constructed or missing id, or members in the wrong
    // order.
    const Case cases[] = {
        {"empty", {}},
        {"SET", Concat({{0x31, 0x0B}, body})},
        {"primitive tag 16", Concat({{0x10, 0x0B}, body})},
        {"indefinite", Concat({{0x30, 0x80}, body, {0x00, 0x00}})},
        {"nine length octets", Concat({{0x30, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B}, body})},
        {"length past the end", Concat({{0x30, 0x0C}, body})},
        {"largest length",
         Concat({{0x30, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, body})},
        {"9-octet integer",
         {0x30, 0x10, 0x02, 0x01, 0x00, 0x02, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x00}},
        {"constructed id",
         {0x30, 0x0D, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x24, 0x05, 0x04, 0x03, 'a', 'b', 'c'}},
        {"id missing", {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}},
        {"members swapped",
         {0x30, 0x0B, 0x04, 0x03, 'a', 'b', 'c', 0x02, 0x01, 0x00, 0x02, 0x01, 0x00}},
        // The id claims 4 bytes: inside the buffer, but past the SEQUENCE.
        {"member past the sequence",
         {0x30, 0x0B, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x04, 'a', 'b', 'c', 'd'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BerRequestFields fields;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(DecodeBerRequest(c.input, &fields));
        // One diagnostic line on standard error, where a service has nothing attached.
        const std::string diagnostics = ::testing::internal::GetCapturedStderr();
        // Each refusal writes exactly one line, and that line names the decoder's tag.
        EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
        EXPECT_NE(diagnostics.find("[fast_ber::RequestMessage::RequestMessage]"),
                  std::string::npos);
        ::testing::internal::CaptureStderr();
        // The full request path returns an empty reply for the same input; its builder here is a
        // stub that returns 0.
        EXPECT_TRUE(
            DecodeRequestMessage(c.input.data(), c.input.size(), [](int, unsigned char*, int*) {
                return 0;
            }).empty());
        ::testing::internal::GetCapturedStderr();
    }
    // A null output pointer is refused even when the request is valid.
    EXPECT_FALSE(DecodeBerRequest(Request(0, "abc"), nullptr));
}

// Records the calls the codec makes into the record builder and answers with scripted results.
struct FakeBuilder {
    // The scripted return code of the builder.
    int result = 0;
    // The scripted length written back through the out pointer, independent of the size of record.
    int length = 0;
    Bytes record;
    // The useFinal argument of each call, in call order.
    std::vector<int> flags;

    TemplateSource Source() {
        return [this](int useFinal, unsigned char* buffer, int* out) {
            flags.push_back(useFinal);
            // The codec must pass in a length already set to zero.
            EXPECT_EQ(*out, 0);
            // Copies the whole record whatever length says, so the codec's buffer must hold at
            // least record.size() bytes.
            std::copy(record.begin(), record.end(), buffer);
            *out = length;
            return result;
        };
    }
};

TEST(SampleReply, InvalidRequestCodeGoldenBytes) {
    FakeBuilder builder;
    const Bytes request = {0x30, 0x0B, 0x02, 0x01, 0x00, 0x02, 0x01,
                           0x05, 0x04, 0x03, 'a',  'b',  'c'};
    // Code 5 is out of range. The reply has messageType 1, the request's id echoed back, status 2
    // with reason 4, the format name and an empty record. Its 0x2A = 42 content bytes are 3 + 5 +
    // 8 + 26.
    const Bytes expected =
        Concat({{0x30, 0x2A, 0x02, 0x01, 0x01, 0x04, 0x03, 'a',  'b',  'c',  0x30,
                 0x06, 0x02, 0x01, 0x02, 0x02, 0x01, 0x04, 0x30, 0x18, 0x04, 0x14},
                Text("ISO_IEC_19794_6_2005"),
                {0x04, 0x00}});
    EXPECT_EQ(DecodeRequestMessage(request.data(), request.size(), builder.Source()), expected);
    EXPECT_TRUE(builder.flags.empty()) << "an invalid code must not build a record";
}

TEST(SampleReply, RequestCodesMapOntoTheBuilderFlag) {
    struct Case {
        int code;
        int builderResult;
        int builderLength;
        int expectedFlag;  // -1: builder not called
        int status;
        int reason;
        std::size_t recordBytes;
    };
    // Code 0 calls the builder with flag 1 and code 1 with flag 0; other codes are refused with
    // status 2, reason 4 and no call. A nonzero builder result gives status 2, reason 7, and
    // success gives 1, 0. In every case the record carries the builder's first max(length, 0)
    // bytes, whatever the result.
    const Case cases[] = {
        {0, 0, 5, 1, 1, 0, 5},    // final images
        {1, 0, 5, 0, 1, 0, 5},    // preview images
        {1, 2, 0, 0, 2, 7, 0},    // nothing captured yet
        {0, -10, 0, 1, 2, 7, 0},  // an eye without image
        {0, -3, -4, 1, 2, 7, 0},  // a negative length counts as none
        {0, -2, 3, 1, 2, 7, 3},   // a failure's reported bytes are still sent
        {2, 0, 5, -1, 2, 4, 0},  {-1, 0, 5, -1, 2, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << " result " << c.builderResult);
        FakeBuilder builder;
        builder.result = c.builderResult;
        builder.length = c.builderLength;
        builder.record = {1, 2, 3, 4, 5};
        // Both temporaries live until the end of the full expression, so the data() of one stays
        // valid and the identical second copy supplies the size.
        const Bytes reply = DecodeRequestMessage(Request(c.code, "id-7").data(),
                                                 Request(c.code, "id-7").size(), builder.Source());
        if (c.expectedFlag < 0) {
            EXPECT_TRUE(builder.flags.empty());
        } else {
            EXPECT_EQ(builder.flags, std::vector<int>{c.expectedFlag});
        }
        const Reply parsed = Parse(reply);
        EXPECT_EQ(parsed.messageType, 1);
        EXPECT_EQ(parsed.requestId, "id-7");
        EXPECT_EQ(parsed.status, c.status);
        EXPECT_EQ(parsed.reason, c.reason);
        EXPECT_EQ(parsed.formatName, "ISO_IEC_19794_6_2005");
        EXPECT_EQ(parsed.record,
                  Bytes(builder.record.begin(), builder.record.begin() + c.recordBytes));
    }
}

// The builder over real BMPs: the records of the golden record tests inside their BER replies.
struct RealRecords {
    // Uses the same seeds and qualities as the golden record tests, so the records built here
    // equal those tests' records.
    Bytes left = sample_test::MakeBmp(0);
    Bytes right = sample_test::MakeBmp(101);
    std::array<std::int32_t, 8> eyeInfo = {80, 0, 0, 0, 60, 0, 0, 0};
    // Selects the eyes as BuildIsoRecord does: 0 for both, 1 for left, 2 for right.
    int position = 0;

    TemplateSource Source() {
        // The flag is ignored, and the span assumes the codec's buffer can hold a two-eye record.
        return [this](int, unsigned char* buffer, int* length) {
            IsoRecordSource source{position,
                                   left.data(),
                                   static_cast<int>(left.size()),
                                   right.data(),
                                   static_cast<int>(right.size()),
                                   eyeInfo.data()};
            return BuildIsoRecord(
                source, {buffer, static_cast<std::size_t>(kIsoTwoEyeRecordLength)}, length);
        };
    }
};

TEST(SampleReply, SuccessGoldenHeadersAroundTheRecord) {
    struct Case {
        int position;
        Bytes head;
        std::size_t total;
    };
    // messageType 1, id "abc", then status 1 with reason 0.
    const Bytes middle = {0x02, 0x01, 0x01, 0x04, 0x03, 'a',  'b',  'c',
                          0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00};
    // Lengths above 65535 use the three-octet long form 0x83. For both eyes the outer content is
    // 0x096079 = 614521 bytes, the sample SEQUENCE is 0x096064 = 614500 = 22 + 5 + 614473, and the
    // record is 0x096049 = 614473, for 5 + 614521 = 614526 bytes in all.
    const Case cases[] = {
        {0,
         Concat({{0x30, 0x83, 0x09, 0x60, 0x79},
                 middle,
                 {0x30, 0x83, 0x09, 0x60, 0x64, 0x04, 0x14},
                 Text("ISO_IEC_19794_6_2005"),
                 {0x04, 0x83, 0x09, 0x60, 0x49}}),
         614526},
        {1,
         Concat({{0x30, 0x83, 0x04, 0xB0, 0x6B},
                 middle,
                 {0x30, 0x83, 0x04, 0xB0, 0x56, 0x04, 0x14},
                 Text("ISO_IEC_19794_6_2005"),
                 {0x04, 0x83, 0x04, 0xB0, 0x3B}}),
         307312},
    };
    RealRecords records;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        records.position = c.position;
        const Bytes request = Request(0, "abc");
        const Bytes reply = DecodeRequestMessage(request.data(), request.size(), records.Source());
        ASSERT_EQ(reply.size(), c.total);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + c.head.size()), c.head);

        Bytes record(kIsoTwoEyeRecordLength);
        int length = 0;
        // Rebuilds the same record directly and checks that it sits, byte for byte, right after
        // the golden head.
        ASSERT_EQ(records.Source()(1, record.data(), &length), 0);
        record.resize(static_cast<std::size_t>(length));
        EXPECT_TRUE(std::equal(record.begin(), record.end(), reply.begin() + c.head.size()));
    }
}

TEST(SampleReply, RequestIdLengthsEncodeMinimally) {
    struct Case {
        std::size_t length;
        Bytes idHeader;
    };
    // Lengths use the short form up to 127, then 0x81 with one length octet, 0x82 with two and
    // 0x83 with three.
    const Case cases[] = {
        {127, {0x04, 0x7F}},
        {128, {0x04, 0x81, 0x80}},
        {255, {0x04, 0x81, 0xFF}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {65535, {0x04, 0x82, 0xFF, 0xFF}},
        {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Status 2 and reason 7, with no record bytes.
        BerResponseFields fields{std::string(c.length, 'i'), 2, 7, "ISO_IEC_19794_6_2005"};
        Bytes encoded;
        ASSERT_TRUE(EncodeBerResponse(fields, nullptr, 0, encoded));
        // 3 bytes for messageType, then the id element, 8 for the status SEQUENCE, and 26 for the
        // sample SEQUENCE (2 + 22 for the name + 2 for the empty record).
        const std::size_t content = 3 + c.idHeader.size() + c.length + 8 + 26;
        EXPECT_EQ(encoded.size(), vdm::ber::ElementSize(content));
        // The outer header is ElementSize(content) − content bytes long, and 3 more bytes skip
        // messageType to land on the id's tag.
        const std::size_t at = vdm::ber::ElementSize(content) - content + 3;
        EXPECT_EQ(Bytes(encoded.begin() + at, encoded.begin() + at + c.idHeader.size()),
                  c.idHeader);
        EXPECT_EQ(Parse(encoded).requestId, fields.requestId);
    }
}

TEST(SampleReply, NeverLongerThanOneMessage) {
    RealRecords records;  // both eyes: 614,473 bytes, 614,523 + n in all
    struct Case {
        std::size_t idLength;
        int status;
        int reason;
        bool idEchoed;
        std::size_t total;
    };
    // The 176-byte id fills the limit exactly. A longer id makes the reply a refusal with status
    // 2, reason 4 and no record: for 177 bytes that is 3 + (3 + 3 + 177 + 8 + 26) = 220. At 614690
    // bytes even the refusal would be too long, so the id is left out and the reply is 2 + 3 + 2 +
    // 8 + 26 = 41.
    const Case cases[] = {
        {176, 1, 0, true, kMaxSampleReplyLength},
        {177, 2, 4, true, 220},  // refused whole instead of cut
        {600000, 2, 4, true, 600047},
        {614690, 2, 4, false, 41},  // even the refusal cannot echo it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idLength);
        const Bytes request = Request(0, std::string(c.idLength, 'r'));
        const Bytes reply = DecodeRequestMessage(request.data(), request.size(), records.Source());
        EXPECT_LE(reply.size(), kMaxSampleReplyLength);
        EXPECT_EQ(reply.size(), c.total);
        const Reply parsed = Parse(reply);
        EXPECT_EQ(parsed.status, c.status);
        EXPECT_EQ(parsed.reason, c.reason);
        EXPECT_EQ(parsed.requestId.size(), c.idEchoed ? c.idLength : 0u);
        if (c.status != 1) {
            EXPECT_TRUE(parsed.record.empty());
        }
    }
}

// Seeded mutations of valid requests: the decoder must neither crash nor read outside its input
// (run under the address sanitizer), and what it accepts must answer with well-formed BER.
TEST(SampleDecode, SurvivesMutatedInput) {
    // The fixed seed keeps the 20000 mutations the same on every run.
    std::mt19937 random(1234);
    const Bytes seeds[] = {
        Request(0, "abc"),
        Request(1, std::string(300, 'q')),
        {0x30, 0x81, 0x0C, 0x02, 0x01, 0x07, 0x02, 0x81, 0x01, 0x01, 0x04, 0x82, 0x00, 0x01, 'z'}};
    FakeBuilder builder;
    builder.length = 3;
    builder.record = {7, 8, 9};
    ::testing::internal::CaptureStderr();  // the decoder's diagnostics, one per refusal
    for (int i = 0; i < 20000; ++i) {
        // Each round takes one of the three seeds and applies 1 to 4 edits, each overwriting one
        // byte, truncating at an offset, or inserting one random byte, all at random offsets.
        Bytes input = seeds[random() % 3];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % input.size();
            switch (random() % 3) {
                case 0:
                    input[at] = static_cast<std::uint8_t>(random());
                    break;
                case 1:
                    input.resize(at);
                    break;
                default:
                    input.insert(input.begin() + at, static_cast<std::uint8_t>(random()));
            }
            // A truncation at offset 0 empties the input, so one byte is put back and the next
            // random() % input.size() never divides by zero.
            if (input.empty()) input.push_back(0x30);
        }
        // A heap copy of exactly the input's size, so that an overread is caught.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[input.size()]);
        std::copy(input.begin(), input.end(), exact.get());
        const Bytes reply = DecodeRequestMessage(exact.get(), input.size(), builder.Source());
        // An empty reply is a refusal; any other reply must parse with messageType 1.
        if (!reply.empty()) {
            EXPECT_EQ(Parse(reply).messageType, 1);
        }
    }
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
