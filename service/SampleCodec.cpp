/*
 * Turns one BER sample request into its BER reply. Decode reads a sequence of two integers and an
 * octet string; DecodeRequestMessage checks the request code, lets the template source write the
 * record straight into a reply sized for the largest record, then writes the reply's head just in
 * front of it. LayOut works out the nested content lengths from the inside out, and each encoding
 * path checks that the writer filled exactly the size they give. Refused, failed or empty results
 * take EncodeBerResponse, which builds a fresh buffer, and any decode or encode failure yields an
 * empty vector.
 */
#include "SampleCodec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "Ber.h"
#include "IsoRecord.h"
#include "ServiceLog.h"

namespace {

constexpr const char* kCollection = "[fast_ber::RequestMessage::RequestMessage]";
constexpr const char* kIsoFormatName = "ISO_IEC_19794_6_2005";

constexpr int16_t kStatusSuccess = 1;
constexpr int16_t kStatusFailed = 2;
constexpr int16_t kReasonSuccess = 0;
constexpr int16_t kReasonInvalidParameter = 4;
constexpr int16_t kReasonNoBiometricData = 7;
// Marks a request code other than 0 or 1, so that its reply gives reason 4 rather than 7.
constexpr int kInvalidRequestCode = -9;

// The decoder's diagnostics go to standard error, where a service has nothing attached; they
// help when the decoder runs in a terminal.
void ReportMember(const char* member) {
    std::fprintf(stderr, "failed to decode member [%s] of collection %s\n", member, kCollection);
}

bool Decode(std::span<const std::uint8_t> bytes, BerRequestFields& fields) {
    using vdm::ber::Error;
    vdm::ber::Reader reader(bytes);
    // Starts empty; ReadSequence points it at the outer sequence's content, from which the three
    // members are read in order.
    vdm::ber::Reader sequence({});
    if (!reader.ReadSequence(sequence)) {
        if (reader.LastError() == Error::BadIdentifier) {
            std::fprintf(stderr,
                         "Invalid identifier [universal class, tag octet 0x%02X] when decoding "
                         "collection %s\n",
                         reader.FoundIdentifier(), kCollection);
        } else {
            std::fprintf(stderr, "Invalid packet when decoding collection %s\n", kCollection);
        }
        return false;
    }
    std::int64_t messageType = 0;
    if (!sequence.ReadInteger(messageType)) {
        ReportMember("messageType");
        return false;
    }
    std::int64_t requestCode = 0;
    if (!sequence.ReadInteger(requestCode)) {
        ReportMember("requestCode");
        return false;
    }
    std::span<const std::uint8_t> requestId;
    if (!sequence.ReadOctetString(requestId)) {
        ReportMember("requestId");
        return false;
    }
    // Only the low 16 bits count: 65536 reads as 0.
    fields.messageType = static_cast<int16_t>(static_cast<std::uint16_t>(messageType & 0xFFFF));
    fields.requestCode = static_cast<int16_t>(static_cast<std::uint16_t>(requestCode & 0xFFFF));
    std::size_t idLength = 0;
    while (idLength < requestId.size() && requestId[idLength] != 0) ++idLength;
    fields.requestId.assign(reinterpret_cast<const char*>(requestId.data()), idLength);
    return true;
}

std::size_t IntegerElementSize(std::int64_t value) {
    return vdm::ber::ElementSize(vdm::ber::IntegerContentSize(value));
}

// Content lengths of the reply's three constructed elements, outermost first.
struct ResponseLayout {
    std::size_t message;
    std::size_t result;
    std::size_t sample;
};

ResponseLayout LayOut(const BerResponseFields& fields, std::size_t recordLength) {
    using vdm::ber::ElementSize;
    ResponseLayout layout{};
    // Lengths are built from the innermost out: the result and sample contents first, then the
    // message content, which holds their whole elements.
    layout.result = IntegerElementSize(fields.status) + IntegerElementSize(fields.reason);
    layout.sample = ElementSize(fields.formatName.size()) + ElementSize(recordLength);
    layout.message = IntegerElementSize(1) + ElementSize(fields.requestId.size()) +
                     ElementSize(layout.result) + ElementSize(layout.sample);
    return layout;
}

std::size_t EncodedSize(const BerResponseFields& fields, std::size_t recordLength) {
    // The outer sequence's whole element, header included, is the size of the entire reply.
    return vdm::ber::ElementSize(LayOut(fields, recordLength).message);
}

std::span<const std::uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Everything of the reply up to the record's content octets.
bool WriteHead(vdm::ber::Writer& writer, const BerResponseFields& fields,
               std::size_t recordLength) {
    using vdm::ber::kSequence;
    const ResponseLayout layout = LayOut(fields, recordLength);
    // Stops at the record's header so the in-place path can write it in front of a record already
    // in the buffer.
    return writer.Header(kSequence, layout.message) && writer.Integer(1) &&
           writer.OctetString(Bytes(fields.requestId)) && writer.Header(kSequence, layout.result) &&
           writer.Integer(fields.status) && writer.Integer(fields.reason) &&
           writer.Header(kSequence, layout.sample) &&
           writer.OctetString(Bytes(fields.formatName)) &&
           writer.Header(vdm::ber::kOctetString, recordLength);
}

}  // namespace

bool DecodeBerRequest(std::span<const std::uint8_t> bytes, BerRequestFields* fields) {
    if (fields == nullptr) return false;
    try {
        BerRequestFields decoded;
        // Decoded into a local, so the caller's fields change only on success.
        if (!Decode(bytes, decoded)) return false;
        *fields = std::move(decoded);
        return true;
    } catch (...) {
        return false;
    }
}

bool EncodeBerResponse(const BerResponseFields& fields, const std::uint8_t* record,
                       std::size_t recordLength, std::vector<std::uint8_t>& encoded) {
    try {
        // A null record is encoded as an empty octet string whatever length was passed.
        if (record == nullptr) recordLength = 0;
        std::vector<std::uint8_t> out(EncodedSize(fields, recordLength));
        vdm::ber::Writer writer{std::span<std::uint8_t>(out)};
        // The written count must match the layout exactly; otherwise the reply is not returned.
        if (!WriteHead(writer, fields, recordLength) || !writer.Content({record, recordLength}) ||
            writer.Written() != out.size())
            return false;
        encoded = std::move(out);
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<std::uint8_t> DecodeRequestMessage(const std::uint8_t* data, std::size_t length,
                                               const TemplateSource& getTemplate) {
    static constexpr const char* kFunction = "DecodeRequestMessage";
    FileLogger& log = ServiceLogger();
    log.Debug(ServiceLine(
        kFunction, __LINE__,
        StringPrintf("Incoming encoded request length : [%d].", static_cast<int>(length))));
    BerRequestFields request;
    // An empty vector is what the server writes back as zero bytes.
    if (data == nullptr || !DecodeBerRequest({data, length}, &request)) return {};
    log.Debug(ServiceLine(
        kFunction, __LINE__,
        StringPrintf("Message Type : [%d], RequestCode : [%d], RequestId : [%s].",
                     request.messageType, request.requestCode, request.requestId.c_str())));

    BerResponseFields response;
    response.requestId = std::move(request.requestId);
    response.formatName = kIsoFormatName;
    response.status = kStatusSuccess;
    response.reason = kReasonSuccess;

    // The record is built straight into the reply, laid out for the largest record with room for
    // the head in front: a second 600 KB buffer and its copy per request are saved.
    std::vector<std::uint8_t> reply;
    std::size_t recordOffset = 0;
    int recordLength = 0;
    int result;
    // Only codes 0 and 1 reach the template source.
    if (request.requestCode != 0 && request.requestCode != 1) {
        log.Error(ServiceLine(kFunction, __LINE__,
                              StringPrintf("Invalid request code : [%d].", request.requestCode)));
        result = kInvalidRequestCode;
    } else {
        const std::size_t largest = EncodedSize(response, kIsoTwoEyeRecordLength);
        // The head's size when the record is as long as kIsoTwoEyeRecordLength; the record is
        // written from here.
        recordOffset = largest - kIsoTwoEyeRecordLength;
        try {
            reply.resize(largest);
        } catch (const std::bad_alloc&) {
            reply.clear();
        }
        if (reply.empty()) {
            // A failed allocation leaves reply empty and gives -3, which becomes reason 7 below.
            result = -3;
        } else {
            // Request code 0 asks for the final images, which the builder's flag calls 1.
            result = getTemplate(request.requestCode == 0 ? 1 : 0, reply.data() + recordOffset,
                                 &recordLength);
        }
    }
    std::size_t recordBytes = 0;
    // A length is counted only if a buffer was there, and never past the reserved room.
    if (!reply.empty() && recordLength > 0)
        recordBytes =
            std::min<std::size_t>(static_cast<std::size_t>(recordLength), kIsoTwoEyeRecordLength);
    if (result != 0) {
        response.status = kStatusFailed;
        // -9 gives reason 4; any other nonzero result, such as -3, gives reason 7.
        response.reason =
            result == kInvalidRequestCode ? kReasonInvalidParameter : kReasonNoBiometricData;
    }

    // A reply the server would have to cut reaches the client as BER that never completes; such a
    // request is refused whole instead, and its requestId is dropped if even that is too long.
    if (EncodedSize(response, recordBytes) > kMaxSampleReplyLength) {
        log.Error(ServiceLine(kFunction, __LINE__,
                              StringPrintf("Reply too long for one message, request refused. "
                                           "RequestId length : [%d].",
                                           static_cast<int>(response.requestId.size()))));
        response.status = kStatusFailed;
        response.reason = kReasonInvalidParameter;
        recordBytes = 0;
        // With the record dropped, only a long requestId can still exceed the limit, so clearing
        // it makes the refusal fit.
        if (EncodedSize(response, 0) > kMaxSampleReplyLength) response.requestId.clear();
    }

    if (result == 0 && recordBytes > 0 && response.status == kStatusSuccess) {
        // Put the head in front of the record where it lies; move the record only if the head's
        // size differs from the one reserved for it.
        const std::size_t total = EncodedSize(response, recordBytes);
        // A shorter record can need shorter length fields, so the head may be smaller than
        // reserved and the record moves forward; memmove because the two ranges can overlap.
        const std::size_t head = total - recordBytes;
        if (head != recordOffset)
            std::memmove(reply.data() + head, reply.data() + recordOffset, recordBytes);
        // The writer's span ends at head, so writing the head can never overwrite the record.
        vdm::ber::Writer writer{std::span<std::uint8_t>(reply.data(), head)};
        if (WriteHead(writer, response, recordBytes) && writer.Written() == head) {
            // Drops the unused tail left from sizing for the largest record.
            reply.resize(total);
            return reply;
        }
        log.Error(ServiceLine(kFunction, __LINE__, "Failed to encode response message."));
        return {};
    }

    // A failed or refused request whose template left bytes behind still passes them here when
    // recordBytes is not zero.
    const std::uint8_t* record = recordBytes > 0 ? reply.data() + recordOffset : nullptr;
    std::vector<std::uint8_t> encoded;
    if (!EncodeBerResponse(response, record, recordBytes, encoded)) {
        log.Error(ServiceLine(kFunction, __LINE__, "Failed to encode response message."));
        return {};
    }
    return encoded;
}
