/*
 * Checks the BER Reader and Writer on hand-built byte vectors. Reader cases cover the accepted
 * header forms, every error kind with the rule that a failed read leaves the position unchanged,
 * sign-extended integers up to eight octets, and a sequence that bounds its inner reads. Writer
 * cases compare exact minimal headers and integer encodings, read each result back to prove a
 * round trip, and check the buffer bounds on every write.
 */
#include "Ber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using vdm::ber::Error;
using vdm::ber::Reader;
using vdm::ber::Writer;
using Bytes = std::vector<std::uint8_t>;

struct ElementCase {
    const char* name;
    Bytes input;
    std::uint8_t identifier;
    // Expected LastError after the read; contentSize is only checked when this is Error::None.
    Error error;  // Error::None for a valid element
    std::size_t contentSize;
};

TEST(BerReader, ElementHeadersAreStrict) {
    // Identifier 0x04 is OCTET STRING in BER; 0x24 is a different identifier and is rejected as
    // such.
    const ElementCase cases[] = {
        {"short form", {0x04, 0x02, 'a', 'b', 0xEE}, 0x04, Error::None, 2},
        {"empty content", {0x04, 0x00}, 0x04, Error::None, 0},
        {"long form", {0x04, 0x81, 0x02, 'a', 'b'}, 0x04, Error::None, 2},
        {"eight length octets", {0x04, 0x88, 0, 0, 0, 0, 0, 0, 0, 1, 'a'}, 0x04, Error::None, 1},
        {"no input", {}, 0x04, Error::NoElement, 0},
        {"other identifier", {0x24, 0x00}, 0x04, Error::BadIdentifier, 0},
        {"identifier only", {0x04}, 0x04, Error::BadLength, 0},
        {"indefinite", {0x04, 0x80, 'a', 0x00, 0x00}, 0x04, Error::BadLength, 0},
        {"nine length octets",
         {0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'a'},
         0x04,
         Error::BadLength,
         0},
        {"length field cut", {0x04, 0x82, 0x01}, 0x04, Error::BadLength, 0},
        {"content past end", {0x04, 0x03, 'a', 'b'}, 0x04, Error::PastEnd, 0},
        {"largest length",
         {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
         0x04,
         Error::PastEnd,
         0},
        {"length wrapping to the rest",
         {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF7, 'a', 'b', 'c', 'd', 'e', 'f',
          'g', 'h', 'i'},
         0x04,
         Error::PastEnd,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader{std::span<const std::uint8_t>(c.input)};
        std::span<const std::uint8_t> content;
        const bool ok = reader.ReadElement(c.identifier, content);
        EXPECT_EQ(ok, c.error == Error::None);
        EXPECT_EQ(reader.LastError(), c.error);
        if (ok) {
            EXPECT_EQ(content.size(), c.contentSize);
        } else {
            // Reading the remaining size checks that no failure, of any kind, moved the reader.
            EXPECT_EQ(reader.Remaining().size(), c.input.size()) << "a failed read moved on";
        }
    }
}

TEST(BerReader, IntegersAreSignExtendedAndAtMostEightOctets) {
    struct Case {
        Bytes input;
        bool ok;
        std::int64_t value;
    };
    const Case cases[] = {
        {{0x02, 0x00}, true, 0},
        {{0x02, 0x01, 0x05}, true, 5},
        {{0x02, 0x01, 0xFF}, true, -1},
        {{0x02, 0x02, 0x00, 0x80}, true, 128},
        {{0x02, 0x03, 0x01, 0x00, 0x00}, true, 65536},
        {{0x02, 0x02, 0xFF, 0x7F}, true, -129},
        {{0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         true,
         std::numeric_limits<std::int64_t>::max()},
        {{0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}, true, std::numeric_limits<std::int64_t>::min()},
        {{0x02, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false, 0},
        {{0x22, 0x01, 0x05}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.input));
        Reader reader{std::span<const std::uint8_t>(c.input)};
        // A marker value: on failure the result is not compared, and on success it must be
        // overwritten.
        std::int64_t value = 12345;
        EXPECT_EQ(reader.ReadInteger(value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    // Read again on its own so LastError can be checked as too wide rather than as a header error.
    Bytes wide = {0x02, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Reader reader{std::span<const std::uint8_t>(wide)};
    std::int64_t value;
    EXPECT_FALSE(reader.ReadInteger(value));
    EXPECT_EQ(reader.LastError(), Error::IntegerTooWide);
}

TEST(BerReader, SequenceContentCannotReachPastTheSequence) {
    // The inner OCTET STRING claims 3 octets; only 2 are inside the SEQUENCE, 3 in the buffer.
    const Bytes input = {0x30, 0x04, 0x04, 0x03, 'a', 'b', 'c'};
    Reader reader{std::span<const std::uint8_t>(input)};
    Reader inner{{}};
    // The sequence takes 4 content octets, leaving 'c' outside for the outer reader.
    ASSERT_TRUE(reader.ReadSequence(inner));
    std::span<const std::uint8_t> content;
    EXPECT_FALSE(inner.ReadOctetString(content));
    EXPECT_EQ(inner.LastError(), Error::PastEnd);
    EXPECT_EQ(reader.Remaining().size(), 1u);
}

TEST(BerWriter, LengthsAreMinimal) {
    struct Case {
        std::size_t length;
        Bytes header;
    };
    // Example: 614473 is 0x096049, which takes three length octets, hence 0x83.
    const Case cases[] = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7F}},
        {128, {0x04, 0x81, 0x80}},
        {255, {0x04, 0x81, 0xFF}},
        {256, {0x04, 0x82, 0x01, 0x00}},
        {65535, {0x04, 0x82, 0xFF, 0xFF}},
        {65536, {0x04, 0x83, 0x01, 0x00, 0x00}},
        {614473, {0x04, 0x83, 0x09, 0x60, 0x49}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes content(c.length, 0x5A);
        // The buffer is exactly ElementSize, so Written equal to its size shows the size helpers
        // and the writer agree.
        Bytes out(vdm::ber::ElementSize(c.length));
        Writer writer{std::span<std::uint8_t>(out)};
        ASSERT_TRUE(writer.OctetString(content));
        EXPECT_EQ(writer.Written(), out.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.header.size()), c.header);

        Reader reader{std::span<const std::uint8_t>(out)};
        std::span<const std::uint8_t> back;
        ASSERT_TRUE(reader.ReadOctetString(back));
        EXPECT_EQ(back.size(), c.length);
        EXPECT_TRUE(reader.Remaining().empty());
    }
}

TEST(BerWriter, IntegersAreMinimalAndReadBack) {
    struct Case {
        std::int64_t value;
        Bytes encoded;
    };
    const Case cases[] = {
        {0, {0x02, 0x01, 0x00}},
        {1, {0x02, 0x01, 0x01}},
        {127, {0x02, 0x01, 0x7F}},
        {128, {0x02, 0x02, 0x00, 0x80}},
        {-1, {0x02, 0x01, 0xFF}},
        {-128, {0x02, 0x01, 0x80}},
        {-129, {0x02, 0x02, 0xFF, 0x7F}},
        {std::numeric_limits<std::int64_t>::min(), {0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes out(vdm::ber::ElementSize(vdm::ber::IntegerContentSize(c.value)));
        Writer writer{std::span<std::uint8_t>(out)};
        ASSERT_TRUE(writer.Integer(c.value));
        // The writer output must equal the minimal encoding byte for byte before it is decoded
        // again.
        EXPECT_EQ(out, c.encoded);
        Reader reader{std::span<const std::uint8_t>(out)};
        std::int64_t back = 0;
        ASSERT_TRUE(reader.ReadInteger(back));
        EXPECT_EQ(back, c.value);
    }
}

TEST(BerWriter, NeverWritesPastItsBuffer) {
    Bytes out(6, 0xEE);
    // The writer sees only the first 4 of 6 bytes; the two 0xEE bytes beyond it reveal any
    // overrun.
    Writer writer{std::span<std::uint8_t>(out.data(), 4)};
    const Bytes content = {'a', 'b', 'c'};
    EXPECT_FALSE(writer.OctetString(content));                // needs 5
    // 70000 needs three length octets, so the header takes 1 + 4 = 5 bytes, one too many.
    EXPECT_FALSE(writer.Header(vdm::ber::kSequence, 70000));  // needs 5
    EXPECT_EQ(writer.Written(), 0u);
    EXPECT_TRUE(writer.Header(vdm::ber::kSequence, 3));
    // After the 2-byte sequence header, 2 bytes remain and the integer needs 3.
    EXPECT_FALSE(writer.Integer(5));  // needs 3, 2 left
    EXPECT_TRUE(writer.Header(vdm::ber::kInteger, 0));
    EXPECT_EQ(writer.Written(), 4u);
    // Both headers landed and the guard bytes are untouched.
    EXPECT_EQ(out, (Bytes{0x30, 0x03, 0x02, 0x00, 0xEE, 0xEE}));
}

}  // namespace
