#pragma once
// The features blob: L (LE32), the bytes 00 00 03 01, the L-byte Features message, then a 16-byte
// tag over everything before it. This engine always writes L = 1500, 1524 bytes in all.

#include <pb.h>

#include <cstddef>
#include <cstdint>

#include "keys.h"
#include "records.h"

namespace voq3 {

constexpr size_t kBlobHeaderSize = 8;
constexpr size_t kBlobOverhead = 24;
constexpr int32_t kFeatureTypeIrisCode = 4;

// Makes the protected code of the one Feature. It runs only in the pass that writes output, into
// a zeroed 2816-byte code buffer of which the first 1424 bytes are stored; it returns the result
// word that extraction reports (0, 1 or VOQ3_E_OUT_OF_MEMORY).
struct FeatureProducer {
    int32_t (*produce)(void* context, uint8_t* codeBuffer);
    void* context;
    int32_t result;  // set once the Feature has been written
};

// The encoder callback of Feature.data, its argument a FeatureProducer: the key, the length 1424,
// then (output pass only, and only when 1424 bytes of room remain) the produced code.
bool encode_protected_code(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

// Where the decoder callback of Feature.data puts what it reads.
struct FeatureDecodeTarget {
    const EngineKeys* keys;
    DeserializedFeatures* object;
};

// The decoder callback of Feature.data, its argument a FeatureDecodeTarget: false for data of any
// length but 1424 (nothing is read then) and for a code that does not open.
bool decode_protected_code_field(pb_istream_t* stream, const pb_field_t* field, void** arg);

// Writes the blob into a 2048-byte buffer. VOQ3_OK with *length = L + 24, or VOQ3_E_ENCODE when
// the message does not fit its 2024 bytes (then neither the header nor the tag is written).
int32_t write_features_blob(const EngineKeys& keys, uint8_t* features, FeatureProducer* producer,
                            size_t* length);

// Reads a blob into an object after the interface's argument checks. The object is cleared first,
// so it never keeps old guard words or code across a read: VOQ3_OK, VOQ3_E_CORRUPT (short blob,
// bad tag, no keys) or VOQ3_E_DECODE.
int32_t read_features_blob(const EngineKeys* keys, const uint8_t* blob, size_t blobSize,
                           DeserializedFeatures* object);

}  // namespace voq3
