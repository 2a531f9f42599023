/*
 * Checks deciphered manufacturing records and converts them into MFGInfo, and defines the RC4, CRC
 * and instance-ID helpers declared in MfgRecord.h. ParseMFGRecord checks the length and the serial
 * field first. It then walks kFields in record order, copying text and character fields byte for
 * byte and converting decimal fields through FieldToInt or FieldToFloat. The result is built in a
 * local MFGInfo and copied out only at the end, so any failure leaves *out as it was.
 */
#include "MfgRecord.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace mfg {
namespace {

enum class Kind { Text, Char, Int, Float };

// One record field: where it lies in the record, the byte offset of its MFGInfo member, and
// whether it is copied or converted.
struct Field {
    std::size_t recordOffset;
    std::size_t width;
    std::size_t infoOffset;
    Kind kind;
};

// clang-format off
#define MFG_FIELD(off, width, member, kind) {off, width, offsetof(MFGInfo, member), Kind::kind}
// Fields lie back to back from byte 2, so each offset plus its width is the next offset; the last,
// 227 + 6, ends after byte 232, which is kLastFieldByte.
constexpr std::array<Field, 30> kFields{{
    MFG_FIELD(2, 12, headerText, Text),
    MFG_FIELD(14, 4, vendorIdText, Text),
    MFG_FIELD(18, 4, productIdText, Text),
    MFG_FIELD(22, 10, serialNumber, Text),
    MFG_FIELD(32, 12, firmwareVersion, Text),
    MFG_FIELD(44, 10, infoTextA, Text),
    MFG_FIELD(54, 10, infoTextB, Text),
    MFG_FIELD(64, 10, infoTextC, Text),
    MFG_FIELD(74, 6, makerText, Text),
    MFG_FIELD(80, 10, modelText, Text),
    MFG_FIELD(90, 4, rawWidth, Int),
    MFG_FIELD(94, 4, rawHeight, Int),
    MFG_FIELD(98, 4, imageWidth, Int),
    MFG_FIELD(102, 4, imageHeight, Int),
    MFG_FIELD(106, 4, calibration1, Int),
    MFG_FIELD(110, 4, calibration2, Int),
    MFG_FIELD(114, 4, calibration3, Int),
    MFG_FIELD(118, 4, calibration4, Int),
    MFG_FIELD(122, 1, flagCharA, Char),
    MFG_FIELD(123, 3, numberA, Int),
    MFG_FIELD(126, 3, numberB, Int),
    MFG_FIELD(129, 4, pixelResolution, Int),
    MFG_FIELD(133, 1, flagCharB, Char),
    MFG_FIELD(134, 6, decimalA, Float),
    MFG_FIELD(140, 6, decimalB, Float),
    MFG_FIELD(146, 6, infoTextD, Text),
    MFG_FIELD(152, 64, longText, Text),
    MFG_FIELD(216, 1, flagCharC, Char),
    MFG_FIELD(217, 10, infoTextE, Text),
    MFG_FIELD(227, 6, infoTextF, Text),
}};
#undef MFG_FIELD
// clang-format on

// The field's characters up to its first NUL, as a NUL-terminated C string would read them.
std::string_view FieldText(const std::uint8_t* record, std::size_t offset, std::size_t width) {
    const char* text = reinterpret_cast<const char*>(record + offset);
    // strnlen stops at width, so a field with no NUL, such as a full 10-digit serial, gives all
    // its bytes.
    return {text, strnlen(text, width)};
}

bool IsBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Leading blanks and a '+' are what the C conversions accept and from_chars does not.
std::string_view NumberStart(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && IsBlank(field[i])) ++i;
    field.remove_prefix(i);
    // A '+' is dropped only before a character that is not a sign: "+7" becomes "7", while "+-7"
    // and a lone "+" stay and later convert to 0.
    if (!field.empty() && field.front() == '+' && field.size() > 1 && field[1] != '-' &&
        field[1] != '+') {
        field.remove_prefix(1);
    }
    return field;
}

int SerialCheck(std::string_view serial) {
    // The length counts only the text before the first NUL: "12345" gives -3011, "XXXXXXX" gives
    // -3012, "12X4567" gives -3011 and "1234567" gives 0.
    if (serial.size() < 7 || serial.size() > 10) return -3011;
    std::size_t xs = 0;
    for (const char c : serial) {
        if (c == 'X' || c == 'x') {
            ++xs;
        } else if (c < '0' || c > '9') {
            return -3011;
        }
    }
    if (xs == serial.size()) return -3012;
    if (xs != 0) return -3011;
    return 0;
}

}  // namespace

void Rc4Apply(std::span<const std::uint8_t> key, std::span<std::uint8_t> data) {
    // An empty key leaves data as it is; without this check the key schedule below would take i %
    // 0.
    if (key.empty()) return;
    std::array<std::uint8_t, 256> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
    std::uint8_t j = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        j = static_cast<std::uint8_t>(j + s[i] + key[i % key.size()]);
        std::swap(s[i], s[j]);
    }
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    for (auto& byte : data) {
        a = static_cast<std::uint8_t>(a + 1);
        b = static_cast<std::uint8_t>(b + s[a]);
        std::swap(s[a], s[b]);
        byte ^= s[static_cast<std::uint8_t>(s[a] + s[b])];
    }
}

std::uint32_t Crc32Mpeg2(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : data) {
        // The byte enters the top 8 bits, and each of the 8 shifts feeds back the polynomial when
        // the top bit was set; empty data returns the initial 0xFFFFFFFF.
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

std::uint32_t PayloadCrc(std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, MFG_RECORD_LENGTH + 4> padded{};
    if (payload.size() > MFG_RECORD_LENGTH) return 0;
    if (!payload.empty()) std::memcpy(padded.data(), payload.data(), payload.size());
    // The length rounds up to whole 4-byte words, and the zeroed buffer supplies the padding: 5
    // bytes are checked as 8, while 256 stay 256.
    const std::size_t length = (payload.size() + 3) / 4 * 4;
    return Crc32Mpeg2({padded.data(), length});
}

std::int32_t FieldToInt(std::string_view field) {
    field = field.substr(0, field.find('\0'));
    field = NumberStart(field);
    std::int32_t value = 0;
    // from_chars leaves value at 0 when no digits start the text or the number does not fit an
    // int32, so "  +42x" gives 42, "0012" gives 12 and "abc" gives 0.
    std::from_chars(field.data(), field.data() + field.size(), value, 10);
    return value;
}

float FieldToFloat(std::string_view field) {
    field = field.substr(0, field.find('\0'));
    field = NumberStart(field);
    double value = 0;
    // The general format accepts fixed and exponent forms, so " 1.5e2" gives 150; the double is
    // narrowed to float afterwards.
    std::from_chars(field.data(), field.data() + field.size(), value, std::chars_format::general);
    return static_cast<float>(value);
}

int ParseMFGRecord(const std::uint8_t* record, std::size_t recordLength, MFGInfo* out) {
    // Every field must lie inside the record, so the record must reach byte 232; a null pointer or
    // a shorter record gives -3006.
    if (record == nullptr || out == nullptr || recordLength <= kLastFieldByte) return -3006;
    if (const int rc = SerialCheck(FieldText(record, kSerialOffset, 10)); rc != 0) return rc;

    MFGInfo info{};
    auto* base = reinterpret_cast<std::uint8_t*>(&info);
    for (const Field& f : kFields) {
        const std::string_view text(reinterpret_cast<const char*>(record + f.recordOffset),
                                    f.width);
        switch (f.kind) {
            case Kind::Text:
            case Kind::Char:
                // The bytes as stored, then the terminating NUL (already zero).
                std::memcpy(base + f.infoOffset, text.data(), f.width);
                break;
            case Kind::Int: {
                const std::int32_t v = FieldToInt(text);
                // memcpy is used because MFGInfo is packed to 1 byte, so its int32 and float
                // members can sit at unaligned addresses.
                std::memcpy(base + f.infoOffset, &v, sizeof v);
                break;
            }
            case Kind::Float: {
                const float v = FieldToFloat(text);
                std::memcpy(base + f.infoOffset, &v, sizeof v);
                break;
            }
        }
    }
    *out = info;
    return 0;
}

// Only the needle is upper-cased, so an ID matches only when it holds the upper-case form: "a1b2"
// and "3100" match "USB\VID_A1B2&PID_3100\1". An empty list gives false.
bool InstanceIdsMatch(const std::vector<std::string>& instanceIds, std::string_view vendorIdText,
                      std::string_view productIdText) {
    std::string needle = "VID_";
    needle += vendorIdText;
    needle += "&PID_";
    needle += productIdText;
    for (char& c : needle) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& id : instanceIds) {
        if (id.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace mfg
