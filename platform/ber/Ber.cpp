/*
 * Decodes and encodes a small BER subset: one-octet identifiers, definite lengths in short form or
 * long form with up to eight length octets, and two's-complement integers of up to eight octets.
 * Reader walks a span from position. ReadElement does every header check, records the reason in
 * error and the identifier it saw in found, and leaves position unchanged on failure;
 * ReadSequence, ReadInteger and ReadOctetString build on it. Writer fills a caller-owned span from
 * position and checks room before each write. LengthFieldSize, ElementSize and IntegerContentSize
 * let callers size buffers ahead and match the minimal encodings Writer emits.
 */
#include "Ber.h"

#include <cstring>

namespace vdm::ber {

namespace {
constexpr std::size_t kMaxLengthOctets = 8;
constexpr std::size_t kMaxIntegerOctets = 8;
}  // namespace

bool Reader::Fail(Error reason) {
    error = reason;
    return false;
}

bool Reader::ReadElement(std::uint8_t identifier, std::span<const std::uint8_t>& content) {
    // Reset at the start so that LastError and found describe only this call.
    error = Error::None;
    found = 0;
    std::size_t at = position;
    const std::size_t size = input.size();
    if (at >= size) return Fail(Error::NoElement);
    found = input[at];
    if (found != identifier) return Fail(Error::BadIdentifier);
    ++at;
    // An identifier with no length octet after it is a length error, not a missing element.
    if (at >= size) return Fail(Error::BadLength);
    const std::uint8_t first = input[at++];
    std::uint64_t length = first;
    // Example: 0x81 0x02 means one length octet follows, which holds 2.
    if (first & 0x80) {
        const std::size_t octets = first & 0x7F;
        // 0x80 is the indefinite form; more than eight octets cannot be held.
        if (octets == 0 || octets > kMaxLengthOctets) return Fail(Error::BadLength);
        // Written as a subtraction from the remaining size, which cannot underflow because at is
        // below size here.
        if (octets > size - at) return Fail(Error::BadLength);
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | input[at++];
    }
    // Compared with what is left, so that a length near 2^64 cannot wrap the bound.
    if (length > size - at) return Fail(Error::PastEnd);
    content = input.subspan(at, static_cast<std::size_t>(length));
    // position only moves on success, so a failed read can be retried or reported without
    // resyncing.
    position = at + static_cast<std::size_t>(length);
    return true;
}

bool Reader::ReadSequence(Reader& inner) {
    std::span<const std::uint8_t> content;
    if (!ReadElement(kSequence, content)) return false;
    // The inner reader sees only the content span, so its elements cannot reach past the end of
    // the sequence.
    inner = Reader(content);
    return true;
}

bool Reader::ReadInteger(std::int64_t& value) {
    const std::size_t start = position;
    std::span<const std::uint8_t> content;
    if (!ReadElement(kInteger, content)) return false;
    if (content.size() > kMaxIntegerOctets) {
        // ReadElement already stepped past the element, so the start position is put back to keep
        // failures from moving the reader.
        position = start;
        return Fail(Error::IntegerTooWide);
    }
    std::uint64_t bits = 0;
    // Pre-filled with ones for a negative first octet; example: FF 7F shifts in to ...FFFF7F,
    // which is -129. Empty content reads as 0.
    if (!content.empty() && (content[0] & 0x80)) bits = ~std::uint64_t{0};
    for (std::uint8_t octet : content) bits = (bits << 8) | octet;
    value = static_cast<std::int64_t>(bits);
    return true;
}

bool Reader::ReadOctetString(std::span<const std::uint8_t>& content) {
    return ReadElement(kOctetString, content);
}

// Example: 127 needs 1 octet; 128 needs 2 (0x81 0x80); 65536 needs 4.
std::size_t LengthFieldSize(std::size_t contentLength) {
    if (contentLength < 0x80) return 1;
    std::size_t octets = 0;
    for (std::size_t rest = contentLength; rest != 0; rest >>= 8) ++octets;
    return 1 + octets;
}

std::size_t ElementSize(std::size_t contentLength) {
    return 1 + LengthFieldSize(contentLength) + contentLength;
}

std::size_t IntegerContentSize(std::int64_t value) {
    std::size_t octets = 1;
    // Drop a leading octet while the next one's top bit still carries the sign.
    while (octets < kMaxIntegerOctets) {
        // Example: for 128, 128 >> 7 is 1, so two octets; 128 >> 15 is 0, so it stops there. For
        // -129, >> 7 gives -2 and >> 15 gives -1, so also two octets.
        const std::int64_t shifted = value >> (8 * octets - 1);
        if (shifted == 0 || shifted == -1) break;
        ++octets;
    }
    return octets;
}

bool Writer::Header(std::uint8_t identifier, std::size_t contentLength) {
    const std::size_t field = LengthFieldSize(contentLength);
    // Only the identifier and length field are checked here; callers that write content check the
    // whole element first.
    if (1 + field > output.size() - position) return false;
    output[position++] = identifier;
    if (field == 1) {
        output[position++] = static_cast<std::uint8_t>(contentLength);
        return true;
    }
    const std::size_t octets = field - 1;
    output[position++] = static_cast<std::uint8_t>(0x80 | octets);
    for (std::size_t i = octets; i-- > 0;)
        output[position++] = static_cast<std::uint8_t>(contentLength >> (8 * i));
    return true;
}

bool Writer::Integer(std::int64_t value) {
    const std::size_t octets = IntegerContentSize(value);
    // The full element is checked before Header runs, so a rejected integer writes nothing.
    if (ElementSize(octets) > output.size() - position) return false;
    Header(kInteger, octets);
    const auto bits = static_cast<std::uint64_t>(value);
    for (std::size_t i = octets; i-- > 0;)
        output[position++] = static_cast<std::uint8_t>(bits >> (8 * i));
    return true;
}

bool Writer::OctetString(std::span<const std::uint8_t> content) {
    if (ElementSize(content.size()) > output.size() - position) return false;
    Header(kOctetString, content.size());
    return Content(content);
}

bool Writer::Content(std::span<const std::uint8_t> content) {
    if (content.size() > output.size() - position) return false;
    // memcpy is skipped for empty content, whose data pointer may be null.
    if (!content.empty()) std::memcpy(output.data() + position, content.data(), content.size());
    position += content.size();
    return true;
}

}  // namespace vdm::ber
