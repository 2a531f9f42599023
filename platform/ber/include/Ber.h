#pragma once
// Definite-length BER (ITU-T X.690) for the universal types the sample channel speaks: SEQUENCE,
// INTEGER and OCTET STRING, each with a single-octet identifier. The reader is strict (exact
// identifiers, definite lengths of at most eight octets, integers of at most eight octets) and
// never looks past the bytes it was given; the writer writes into a buffer sized in advance and
// never past its end.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vdm::ber {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kSequence = 0x30;

enum class Error {
    None,
    NoElement,       // the input ended where an element was expected
    BadIdentifier,   // an identifier other than the one expected
    BadLength,       // indefinite form, a length field of more than eight octets, or cut short
    PastEnd,         // the content runs past the end of the input
    IntegerTooWide,  // an INTEGER of more than eight content octets
};

// Reads elements one after another from a byte range.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> input) : input(input) {}

    // One element with exactly this identifier; its content is a view into the input.
    bool ReadElement(std::uint8_t identifier, std::span<const std::uint8_t>& content);
    // A SEQUENCE; `inner` reads its content and cannot reach past it.
    bool ReadSequence(Reader& inner);
    // An INTEGER of 0 to 8 content octets, two's complement, sign-extended; no octets read as 0.
    bool ReadInteger(std::int64_t& value);
    // A primitive OCTET STRING (a constructed one has another identifier and is refused).
    bool ReadOctetString(std::span<const std::uint8_t>& content);

    std::span<const std::uint8_t> Remaining() const { return input.subspan(position); }
    // Why the last read failed; after a failure the position is unchanged.
    Error LastError() const { return error; }
    // The octet found where the last failed read expected its identifier (0 without one).
    std::uint8_t FoundIdentifier() const { return found; }

private:
    bool Fail(Error reason);

    std::span<const std::uint8_t> input;
    std::size_t position = 0;
    Error error = Error::None;
    std::uint8_t found = 0;
};

// Octets of the minimal definite length field for a content length.
std::size_t LengthFieldSize(std::size_t contentLength);
// Identifier, length field and content of one element.
std::size_t ElementSize(std::size_t contentLength);
// Content octets of the minimal two's-complement form of a value.
std::size_t IntegerContentSize(std::int64_t value);

// Writes elements into a buffer sized beforehand. A write that would not fit writes nothing and
// returns false.
class Writer {
public:
    explicit Writer(std::span<std::uint8_t> output) : output(output) {}

    // Identifier and length of a constructed element whose content the next writes supply.
    bool Header(std::uint8_t identifier, std::size_t contentLength);
    bool Integer(std::int64_t value);
    bool OctetString(std::span<const std::uint8_t> content);
    // Content octets of an element whose header was written by Header.
    bool Content(std::span<const std::uint8_t> content);

    std::size_t Written() const { return position; }

private:
    std::span<std::uint8_t> output;
    std::size_t position = 0;
};

}  // namespace vdm::ber
