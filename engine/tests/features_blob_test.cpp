/*
 * Tests of the features blob one level below the exports: writing it, reading it back, and what a
 * read leaves in the object. A small protobuf encoder (Varint, Field, Message) builds messages
 * without using the code under test. Wrap frames them with a little-endian length and bytes 6 and
 * 7 set to 3 and 1, then recomputes the tag with the test keys, so a crafted message reaches the
 * decoder with a valid tag. The FeaturesBlob fixture writes a reference blob from a seeded random
 * code. Two further tests drive the data field's decode and encode callbacks directly on
 * instrumented streams.
 */
#include "features_blob.h"

#include <gtest/gtest.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "EngineTesting.h"
#include "compare.h"
#include "features.pb.h"
#include "protection.h"
#include "template.h"

namespace voq3 {
namespace {

using Bytes = std::vector<uint8_t>;

// A tiny protobuf writer, so crafted messages do not depend on the code under test.
void Varint(Bytes& out, uint64_t v) {
    // Base-128, low seven bits first, with the high bit set while more bits remain. For example,
    // 1500 gives 0xDC then 0x0B. The do-while loop still emits one byte for 0.
    do {
        out.push_back(static_cast<uint8_t>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
        v >>= 7;
    } while (v != 0);
}
void Field(Bytes& out, uint32_t number, const Bytes& payload) {
    // Key = field number << 3 | 2, the length-delimited wire type, followed by the payload length.
    Varint(out, uint64_t{number} << 3 | 2);
    Varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}
void Field(Bytes& out, uint32_t number, uint64_t value) {
    // Wire type 0: the key is the number shifted left by 3, and the value is a bare varint.
    Varint(out, uint64_t{number} << 3);
    Varint(out, value);
}
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// Field 3 is left out. Matching the written blob, the read record then has has_patch 0.
Bytes Version(uint32_t major, uint32_t minor, uint32_t date) {
    Bytes v;
    Field(v, 1, major);
    Field(v, 2, minor);
    Field(v, 4, date);
    return v;
}

// The defaults encode the same message the engine writes. Each member changes one aspect of it for
// a crafted case.
struct Message {
    std::string versionText = "v3.01.0.20151102, VOQ v3.30.0.20191231";
    bool withFeaturesVersion = true;
    int features = 1;
    size_t dataLength = kProtectedCodeSize;
    bool unknownField = false;
    Bytes data;  // the protected code (zeros when empty)

    Bytes Encode() const {
        Bytes m;
        Field(m, 2, Text(versionText));
        if (unknownField) Field(m, 9, 12345);
        Field(m, 5, Text("VOQ"));
        Field(m, 6, Version(3, 30, 20191231));
        if (withFeaturesVersion) Field(m, 7, Version(3, 1, 20151102));
        for (int i = 0; i < features; ++i) {
            Bytes feature;
            Field(feature, 1, 4);
            Bytes d = data;
            // Data shorter than dataLength is padded with zeros, and longer data is cut off.
            d.resize(dataLength, 0);
            Field(feature, 2, d);
            // One field 128 per feature, each holding a type field of 4 and the data field.
            Field(m, 128, feature);
        }
        return m;
    }
};

Bytes Wrap(const EngineKeys& keys, const Bytes& message) {
    // Blob size is message + kBlobOverhead. In the layout test this is 1524 = 8 header + 1500
    // message + 16 tag. Bytes 4 and 5 stay zero from the vector's initialization.
    Bytes blob(message.size() + kBlobOverhead);
    const auto L = static_cast<uint32_t>(message.size());
    for (int i = 0; i < 4; ++i) blob[i] = static_cast<uint8_t>(L >> (8 * i));
    blob[6] = 3;
    blob[7] = 1;
    // The copy is skipped for an empty message, whose data() may be null.
    if (!message.empty()) std::memcpy(blob.data() + 8, message.data(), message.size());
    testing::Retag(keys, blob.data());
    return blob;
}

Bytes ProtectedData(const testing::PlainCode& plain) {
    Bytes data(plain.begin(), plain.end());
    // Padded or cut to kProtectedCodeSize before protect_code transforms it in place.
    data.resize(kProtectedCodeSize);
    protect_code(testing::TestKeys(), data.data());
    return data;
}

int32_t Read(const Bytes& blob, DeserializedFeatures* object) {
    return read_features_blob(&testing::TestKeys(), blob.data(), blob.size(), object);
}

class FeaturesBlob : public ::testing::Test {
protected:
    std::mt19937 rng{17};
    testing::PlainCode plain = testing::RandomCode(rng, 0.9);
    Bytes blob = Written(&plain);

    static Bytes Written(const testing::PlainCode* code) {
        // The 0xCD fill and the final resize keep only the bytes MakeBlob reports writing. A null
        // code makes the zero-code blob.
        Bytes out(kFeaturesBufferSize, 0xCD);
        const size_t length = testing::MakeBlob(testing::TestKeys(), code, out.data());
        out.resize(length);
        return out;
    }
};

TEST_F(FeaturesBlob, WrittenLayoutIsTheFixedFormat) {
    ASSERT_EQ(blob.size(), 1524u);
    const Bytes head = {0xdc, 0x05, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01};  // L = 1500
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 8), head);
    Bytes prefix = {0x12, 0x26};
    const std::string text = "v3.01.0.20151102, VOQ v3.30.0.20191231";
    prefix.insert(prefix.end(), text.begin(), text.end());
    for (uint8_t b : {0x2a, 0x03, 0x56, 0x4f, 0x51, 0x32, 0x09, 0x08, 0x03, 0x10, 0x1e, 0x20,
                      0xff, 0xaf, 0xd0, 0x09, 0x3a, 0x09, 0x08, 0x03, 0x10, 0x01, 0x20, 0xbe,
                      0xf6, 0xcd, 0x09, 0x82, 0x08, 0x95, 0x0b, 0x08, 0x04, 0x12, 0x90, 0x0b}) {
        prefix.push_back(b);
    }
    // The message is 1500 bytes and the code 1424, so 76 bytes of message come before the code.
    // With the 8-byte header, the code therefore spans offsets 84 to 1508, and the 16-byte tag
    // follows it.
    ASSERT_EQ(prefix.size(), 1500u - 1424u);
    EXPECT_EQ(Bytes(blob.begin() + 8, blob.begin() + 8 + prefix.size()), prefix);
    EXPECT_EQ(Bytes(blob.begin() + 84, blob.begin() + 1508), ProtectedData(plain));
    uint8_t tag[16];
    features_tag(testing::TestKeys(), blob.data(), 1508, tag);
    EXPECT_EQ(0, std::memcmp(tag, blob.data() + 1508, 16));
    // Our own message writer agrees byte for byte.
    Message m;
    m.data = ProtectedData(plain);
    // The hand encoder reproduces the written blob exactly. This is what lets the crafted cases
    // below stand for real blobs.
    EXPECT_EQ(Wrap(testing::TestKeys(), m.Encode()), blob);
}

TEST_F(FeaturesBlob, ReadsBackIntoAComparableTemplate) {
    DeserializedFeatures object;
    ASSERT_EQ(Read(blob, &object), kOk);
    EXPECT_EQ(testing::Unmask(object), plain);
    EXPECT_EQ(object.engineVersion.major, 3u);
    EXPECT_EQ(object.engineVersion.minor, 30u);
    EXPECT_EQ(object.engineVersion.has_patch, 0);
    EXPECT_EQ(object.engineVersion.date, 20191231u);
    EXPECT_EQ(object.featuresVersion.minor, 1u);
    EXPECT_EQ(object.featuresVersion.date, 20151102u);
    EXPECT_TRUE(guards_hold(&testing::TestKeys(), &object));
    EXPECT_EQ(compare_templates(object, object), 4500);

    // Bytes after the tag are ignored, since the length field alone bounds the message.
    Bytes longer = blob;
    longer.insert(longer.end(), 100, 0x55);
    EXPECT_EQ(Read(longer, &object), kOk);
}

TEST_F(FeaturesBlob, ZeroCodeBlobReadsAsAnEmptyTemplate) {
    const Bytes zero = Written(nullptr);
    ASSERT_EQ(zero.size(), 1524u);
    // The code region of a zero-code blob is all zero bytes, not a protected form of a zero code.
    EXPECT_EQ(Bytes(zero.begin() + 84, zero.begin() + 1508), Bytes(kProtectedCodeSize, 0));
    DeserializedFeatures empty, other;
    ASSERT_EQ(Read(zero, &empty), kOk);
    ASSERT_EQ(Read(blob, &other), kOk);
    EXPECT_TRUE(is_empty_template(empty.code));
    EXPECT_EQ(compare_templates(empty, other), 0);
    EXPECT_EQ(compare_templates(other, empty), 0);
}

TEST_F(FeaturesBlob, DamagedOrShortBlobsAreCorrupt) {
    DeserializedFeatures object;
    EXPECT_EQ(read_features_blob(&testing::TestKeys(), blob.data(), 1523, &object), kCorrupt);
    // A single flipped bit anywhere is rejected: in the length, in header bytes 5 and 7, in the
    // message, at the last code byte, or in the tag.
    for (size_t at : {size_t{0}, size_t{2}, size_t{5}, size_t{7}, size_t{8}, size_t{50},
                      size_t{700}, size_t{1507}, size_t{1508}, size_t{1523}}) {
        Bytes damaged = blob;
        damaged[at] ^= 0x01;
        EXPECT_EQ(Read(damaged, &object), kCorrupt) << at;
    }
    EngineKeys otherKeys = testing::TestKeys();
    otherKeys.featuresKey[0] ^= 1;
    EXPECT_EQ(read_features_blob(&otherKeys, blob.data(), blob.size(), &object), kCorrupt);
    // A length field near 2^32 must not wrap into a small one.
    Bytes huge = blob;
    // With L = 0xFFFFFFFF, adding the 24 bytes of overhead in 32 bits would wrap to 23. The
    // expected result is still corrupt.
    huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;
    EXPECT_EQ(Read(huge, &object), kCorrupt);
    EXPECT_EQ(read_features_blob(nullptr, blob.data(), blob.size(), &object), kCorrupt);
}

TEST_F(FeaturesBlob, CraftedMessagesWithAValidTag) {
    struct Case {
        const char* name;
        Message message;
        int32_t expected;
    };
    Message base;
    base.data = ProtectedData(plain);
    std::vector<Case> cases = {{"as written", base, kOk}};
    auto add = [&](const char* name, auto change, int32_t expected) {
        Message m = base;
        change(m);
        cases.push_back({name, m, expected});
    };
    // Only data of exactly 1424 bytes is accepted; one byte more or less gives a decode error.
    add(
        "data 1423 bytes", [](Message& m) { m.dataLength = 1423; }, kDecodeError);
    add(
        "data 1425 bytes", [](Message& m) { m.dataLength = 1425; }, kDecodeError);
    add(
        "data empty", [](Message& m) { m.dataLength = 0; }, kDecodeError);
    add(
        "no featuresVersion", [](Message& m) { m.withFeaturesVersion = false; }, kDecodeError);
    // A version text of up to 255 characters is accepted, and 256 is refused.
    add(
        "versionText 256 chars", [](Message& m) { m.versionText.assign(256, 'x'); }, kDecodeError);
    add(
        "versionText 255 chars", [](Message& m) { m.versionText.assign(255, 'x'); }, kOk);
    add(
        "unknown field", [](Message& m) { m.unknownField = true; }, kOk);
    add(
        "two features", [](Message& m) { m.features = 2; }, kOk);
    // The outer tag is valid here, so these decode errors come from a check inside the protected
    // code itself.
    add(
        "code bit flipped", [](Message& m) { m.data[100] ^= 0x20; }, kDecodeError);
    add(
        "code tag flipped", [](Message& m) { m.data[1420] ^= 0x20; }, kDecodeError);
    for (const Case& c : cases) {
        DeserializedFeatures object;
        EXPECT_EQ(Read(Wrap(testing::TestKeys(), c.message.Encode()), &object), c.expected)
            << c.name;
        // The guards hold exactly when the read succeeded, so a failed read never leaves a usable
        // object.
        EXPECT_EQ(guards_hold(&testing::TestKeys(), &object), c.expected == kOk) << c.name;
    }
    // An empty message (L = 0) lacks every required field.
    DeserializedFeatures object;
    EXPECT_EQ(Read(Wrap(testing::TestKeys(), {}), &object), kDecodeError);
}

TEST_F(FeaturesBlob, AFailedReadOrAFeaturelessBlobLeavesNoTemplateBehind) {
    DeserializedFeatures object;
    ASSERT_EQ(Read(blob, &object), kOk);
    Message bad;
    bad.data = ProtectedData(plain);
    bad.data[3] ^= 1;
    // The object held a good template before this call, and the failed read must retire it.
    EXPECT_EQ(Read(Wrap(testing::TestKeys(), bad.Encode()), &object), kDecodeError);
    EXPECT_FALSE(guards_hold(&testing::TestKeys(), &object));

    ASSERT_EQ(Read(blob, &object), kOk);
    Message none;
    none.features = 0;
    // A message with no Feature still reads successfully, but the old code must not survive in the
    // object.
    ASSERT_EQ(Read(Wrap(testing::TestKeys(), none.Encode()), &object), kOk);
    EXPECT_TRUE(is_empty_template(object.code)) << "old code survived a blob without a Feature";
    DeserializedFeatures other;
    ASSERT_EQ(Read(blob, &other), kOk);
    EXPECT_EQ(compare_templates(object, other), 0);
}

// The data callback on its own, over a stream that records what it is asked for: a length other
// than 1424 is refused, and no read ever asks for more than the 1424 bytes the callback's buffer
// holds. Through a whole blob the answer is VOQ3_E_DECODE either way, so only this shows an
// overlong read, which a plain build would not notice.
TEST(FeaturesBlobReader, DataOfAnyOtherLengthIsRefusedWithoutAnOverlongRead) {
    struct Source {
        std::vector<uint8_t> bytes;
        size_t at = 0;
        size_t largestRead = 0;
    };
    const auto read = [](pb_istream_t* stream, pb_byte_t* buffer, size_t count) {
        auto* source = static_cast<Source*>(stream->state);
        source->largestRead = std::max(source->largestRead, count);
        // Never more than a protected code: an overlong read is recorded, not carried out.
        if (count > kProtectedCodeSize || source->at + count > source->bytes.size()) return false;
        std::memcpy(buffer, source->bytes.data() + source->at, count);
        source->at += count;
        return true;
    };
    for (size_t length :
         {size_t{0}, size_t{1}, size_t{1423}, size_t{1424}, size_t{1425}, size_t{2024}}) {
        SCOPED_TRACE(::testing::Message() << length << " bytes");
        Source source{std::vector<uint8_t>(length, 0)};  // all zero: an empty template when 1424
        pb_istream_t stream{read, &source, length, nullptr};
        DeserializedFeatures object;
        // The code is poisoned first, so an empty template afterwards shows that the callback
        // wrote it.
        std::memset(object.code, 0x5A, sizeof object.code);
        FeatureDecodeTarget target{&testing::TestKeys(), &object};
        void* arg = &target;
        const bool accepted = decode_protected_code_field(&stream, nullptr, &arg);
        EXPECT_EQ(accepted, length == kProtectedCodeSize);
        EXPECT_LE(source.largestRead, kProtectedCodeSize) << "a read past the code's buffer";
        // Only the 1424-byte input is written; every other length leaves the poison in place.
        EXPECT_EQ(is_empty_template(object.code), length == kProtectedCodeSize);
    }
}

TEST(FeaturesBlobWriter, RunsTheProducerOnlyInTheOutputPass) {
    struct Counter {
        int calls = 0;
    } counter;
    // The producer reports kOutOfMemory, yet the writer still returns kOk and a 1524-byte blob.
    // The failure comes back through producer.result instead.
    FeatureProducer producer{[](void* c, uint8_t*) -> int32_t {
                                 ++static_cast<Counter*>(c)->calls;
                                 return kOutOfMemory;
                             },
                             &counter, kOk};
    uint8_t features[kFeaturesBufferSize];
    size_t length = 0;
    ASSERT_EQ(write_features_blob(testing::TestKeys(), features, &producer, &length), kOk);
    EXPECT_EQ(counter.calls, 1) << "the sizing pass must not run extraction";
    EXPECT_EQ(producer.result, kOutOfMemory);
    EXPECT_EQ(length, 1524u);

    // Too little room for the code: "stream full", and no extraction for it.
    for (size_t room : {size_t{100}, size_t{1428}}) {
        counter.calls = 0;
        voq3pb_Feature feature = voq3pb_Feature_init_zero;
        feature.type = kFeatureTypeIrisCode;
        feature.data.funcs.encode = encode_protected_code;
        feature.data.arg = &producer;
        pb_ostream_t stream = pb_ostream_from_buffer(features, room);
        EXPECT_FALSE(pb_encode(&stream, voq3pb_Feature_fields, &feature)) << room;
        EXPECT_STREQ(PB_GET_ERROR(&stream), "stream full") << room;
        EXPECT_EQ(counter.calls, 0) << room;
    }
}

}  // namespace
}  // namespace voq3
