/*
 * Frames a nanopb Features message as the features blob and reads it back. Writing fills the fixed
 * fields, then nanopb calls encode_feature_list and encode_protected_code, which runs the producer
 * only in the pass that writes output; the length header and the tag are added once encoding has
 * succeeded. Reading checks the length and the tag before decoding through decode_feature_list and
 * decode_protected_code_field into the target object, then copies the versions and sets the
 * guards.
 */
#include "features_blob.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstring>

#include "aes128.h"
#include "features.pb.h"
#include "protection.h"
#include "template.h"

namespace voq3 {
namespace {

constexpr char kVersionText[] = "v3.01.0.20151102, VOQ v3.30.0.20191231";
constexpr char kEngineId[] = "VOQ";

}  // namespace

bool encode_protected_code(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    auto* producer = static_cast<FeatureProducer*>(*arg);
    // The tag and the 1424 length go out in both passes, so the sizing pass counts the same prefix
    // the output pass writes.
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, kProtectedCodeSize)) {
        return false;
    }
    if (stream->callback == nullptr) {
        // Sizing pass: count the bytes, never run the extraction twice.
        return pb_write(stream, nullptr, kProtectedCodeSize);
    }
    // No extraction for a code that could not be stored.
    if (stream->max_size - stream->bytes_written < kProtectedCodeSize) {
        PB_RETURN_ERROR(stream, "stream full");
    }
    // The buffer is the full code-buffer size, but only the first kProtectedCodeSize bytes are
    // stored.
    uint8_t codeBuffer[kCodeBufferSize] = {};
    // The result is kept before the write; run_extraction returns it, so if this never runs the
    // producer keeps its initial value.
    producer->result = producer->produce(producer->context, codeBuffer);
    const bool ok = pb_write(stream, codeBuffer, kProtectedCodeSize);
    // Wiped whether or not the write succeeded.
    secure_wipe(codeBuffer, sizeof codeBuffer);
    return ok;
}

namespace {

bool encode_feature_list(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    voq3pb_Feature feature = voq3pb_Feature_init_zero;
    feature.type = kFeatureTypeIrisCode;
    feature.data.funcs.encode = encode_protected_code;
    // Passes the same FeatureProducer on to the nested data callback.
    feature.data.arg = *arg;
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_submessage(stream, voq3pb_Feature_fields, &feature);
}

}  // namespace

bool decode_protected_code_field(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
    auto* context = static_cast<FeatureDecodeTarget*>(*arg);
    // Inside a field callback the stream is bounded to that field, so bytes_left is the field's
    // data length.
    const size_t length = stream->bytes_left;
    // The buffer holds exactly one protected code: any other length is refused before a read.
    if (length != kProtectedCodeSize) return false;
    uint8_t data[kProtectedCodeSize];
    if (!pb_read(stream, data, length)) return false;
    return decode_protected_code(*context->keys, context->object, data, length);
}

namespace {

bool decode_feature_list(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
    voq3pb_Feature feature = voq3pb_Feature_init_zero;
    feature.data.funcs.decode = decode_protected_code_field;
    feature.data.arg = *arg;
    // noinit keeps the decode callback set just above.
    return pb_decode_noinit(stream, voq3pb_Feature_fields, &feature);
}

void CopyVersion(const voq3pb_Version& from, VersionRecord* to) {
    to->major = from.major;
    to->minor = from.minor;
    to->has_patch = from.has_patch ? 1 : 0;
    to->patch = from.patch;
    to->date = from.date;
}

uint32_t LoadLe32(const uint8_t* p) {
    // The top byte is widened to uint32_t first, so shifting it into bit 31 cannot overflow a
    // signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

int32_t write_features_blob(const EngineKeys& keys, uint8_t* features, FeatureProducer* producer,
                            size_t* length) {
    voq3pb_Features message = voq3pb_Features_init_zero;
    // sizeof includes the terminating NUL, which is copied too.
    std::memcpy(message.versionText, kVersionText, sizeof kVersionText);
    std::memcpy(message.engineId, kEngineId, sizeof kEngineId);
    // The written versions carry no patch: has_patch false, patch 0.
    message.engineVersion = {kEngineVersion.major, kEngineVersion.minor, false, 0,
                             kEngineVersion.date};
    message.featuresVersion = {kFeaturesVersion.major, kFeaturesVersion.minor, false, 0,
                               kFeaturesVersion.date};
    message.features.funcs.encode = encode_feature_list;
    message.features.arg = producer;

    pb_ostream_t stream = pb_ostream_from_buffer(features + kBlobHeaderSize, kMessageRoom);
    if (!pb_encode(&stream, voq3pb_Features_fields, &message)) return kEncodeError;
    const size_t messageLength = stream.bytes_written;
    // L goes little-endian into bytes 0..3; for L = 1500 (0x5DC) that is DC 05 00 00.
    for (int i = 0; i < 4; ++i) features[i] = static_cast<uint8_t>(messageLength >> (8 * i));
    features[4] = 0x00;
    features[5] = 0x00;
    features[6] = 0x03;
    features[7] = 0x01;
    // The tag covers the 8-byte header plus the message and sits right after it: for L = 1500 it
    // fills bytes 1508..1523, giving 1524 = L + 24.
    features_tag(keys, features, messageLength + kBlobHeaderSize,
                 features + kBlobHeaderSize + messageLength);
    *length = messageLength + kBlobOverhead;
    return kOk;
}

int32_t read_features_blob(const EngineKeys* keys, const uint8_t* blob, size_t blobSize,
                           DeserializedFeatures* object) {
    // A read that fails must not leave an earlier template, or old memory, posing as valid.
    std::memset(object, 0, sizeof *object);
    if (blob == nullptr || blobSize < kBlobHeaderSize) return kCorrupt;
    const size_t messageLength = LoadLe32(blob);  // 64-bit arithmetic: L near 2^32 must not wrap
    // Bounds the whole blob, tag included, before the tag is read.
    if (blobSize < messageLength + kBlobOverhead) return kCorrupt;
    if (keys == nullptr) return kCorrupt;
    uint8_t tag[16];
    features_tag(*keys, blob, messageLength + kBlobHeaderSize, tag);
    // The tag is checked before any decoding, so the decoder only sees bytes that carry a matching
    // tag.
    if (!tags_equal(tag, blob + kBlobHeaderSize + messageLength)) return kCorrupt;

    FeatureDecodeTarget context{keys, object};
    voq3pb_Features message = voq3pb_Features_init_zero;
    message.features.funcs.decode = decode_feature_list;
    message.features.arg = &context;
    pb_istream_t stream = pb_istream_from_buffer(blob + kBlobHeaderSize, messageLength);
    if (!pb_decode_noinit(&stream, voq3pb_Features_fields, &message)) {
        // Cleared again because the data callback may already have written code into the object.
        std::memset(object, 0, sizeof *object);
        return kDecodeError;
    }
    CopyVersion(message.engineVersion, &object->engineVersion);
    CopyVersion(message.featuresVersion, &object->featuresVersion);
    // Guards are set last, only after a complete decode.
    set_guards(*keys, object);
    return kOk;
}

}  // namespace voq3
