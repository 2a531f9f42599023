#pragma once
// The sample channel: a client sends a BER RequestMessage {messageType INTEGER, requestCode
// INTEGER, requestId OCTET STRING} and gets a BER ResponseMessage {messageType 1, requestId, result
// {status, reason}, sample {formatName, record}} carrying the iris record of the last capture
// (request code 0) or of the latest preview frame (request code 1).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct BerRequestFields {
    int16_t messageType = 0;
    int16_t requestCode = 0;
    std::string requestId;  // up to its first zero byte
};

struct BerResponseFields {
    std::string requestId;
    int16_t status = 0;
    int16_t reason = 0;
    std::string formatName;
};

// The largest message the socket server reads or writes at once; a reply never exceeds it, so it is
// never cut on its way out.
inline constexpr std::size_t kMaxSampleReplyLength = 614700;

// false when the bytes are not a valid RequestMessage or `fields` is null. INTEGERs of 0 to 8
// octets keep their low 16 bits; lengths must be definite and stay inside their container.
bool DecodeBerRequest(std::span<const std::uint8_t> bytes, BerRequestFields* fields);

// The encoded ResponseMessage, sized exactly; false only when memory runs out.
bool EncodeBerResponse(const BerResponseFields& fields, const std::uint8_t* record,
                       std::size_t recordLength, std::vector<std::uint8_t>& encoded);

// Builds a record: (use-final flag 1 final / 0 preview, buffer of 614473 bytes, length) -> 0 built.
using TemplateSource = std::function<int(int useFinal, unsigned char* buffer, int* length)>;

// One sample request to its reply bytes; empty for bytes that are not a RequestMessage (the server
// then writes zero bytes). The records come from CVDMConnector::GetBiometricTemplate.
std::vector<std::uint8_t> DecodeRequestMessage(const std::uint8_t* data, std::size_t length);
// The same with another record source (tests, fuzzing).
std::vector<std::uint8_t> DecodeRequestMessage(const std::uint8_t* data, std::size_t length,
                                               const TemplateSource& getTemplate);
