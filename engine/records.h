/*
 * Defines the engine's status codes, buffer sizes, code-block layout and version constants, and
 * the internal record types that mirror the public C structs. The static_asserts make the build
 * fail if a public struct's size or field offsets drift from the internal view. This keeps both
 * views valid over the same bytes.
 */
#pragma once
// Internal view of the engine's records, with their sizes and offsets pinned.

#include <cstddef>
#include <cstdint>

#include "voq3_engine.h"

namespace voq3 {

constexpr int32_t kOk = 0;
constexpr int32_t kNoCode = 1;
// Every failure code has the top bit set and so is negative as an int32_t, while kOk and kNoCode
// are not.
constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x80000002u);
constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80000003u);
constexpr int32_t kEncodeError = static_cast<int32_t>(0x80000004u);
constexpr int32_t kDecodeError = static_cast<int32_t>(0x80000005u);
constexpr int32_t kMisaligned = static_cast<int32_t>(0x80070147u);
constexpr int32_t kCorrupt = static_cast<int32_t>(0x8f100000u);

constexpr size_t kFeaturesBufferSize = 2048;
constexpr size_t kMessageRoom = kFeaturesBufferSize - 24;
// 1608 = 8 head guard + 1424 protected code + 128 mask seed + 20 + 20 version records + 8 tail
// guard, as the offset asserts below confirm.
constexpr size_t kDeserializedSize = 1608;
constexpr size_t kEyeInfoSize = 32;
constexpr size_t kVersionSize = 16;
// 0xF00000 is 15 MiB and the next line's 0x800000 is 8 MiB.
constexpr size_t kFineWorkingSet = 0xF00000;
constexpr size_t kCoarseWorkingSet = 0x800000;

constexpr size_t kBlockSize = 128;
// Blocks 0..9 hold the code and block 10 holds the mask, each 128 bytes.
constexpr int kCodeBlocks = 10;
constexpr int kMaskBlock = 10;
constexpr size_t kPlainCodeSize = 11 * kBlockSize;          // 1408: ten code blocks and the mask
constexpr size_t kProtectedCodeSize = kPlainCodeSize + 16;  // 1424: plus the tag
// 2816 is twice kPlainCodeSize.
constexpr size_t kCodeBufferSize = 2816;

struct VersionValue {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t date;
};
constexpr VersionValue kEngineVersion{3, 30, 0, 20191231};
constexpr VersionValue kFeaturesVersion{3, 1, 0, 20151102};

// Same shape as the generated message struct, so a template can be read with either in mind.
struct VersionRecord {
    uint32_t major;
    uint32_t minor;
    // The three padding bytes keep patch at offset 12, matching the public voq3_version_record.
    uint8_t has_patch;
    uint8_t padding[3];
    uint32_t patch;
    uint32_t date;
};

// The public template's layout; may_alias, since callers and tests hand in plain bytes as well.
struct __attribute__((may_alias)) DeserializedFeatures {
    // The guard words sit at offsets 0 and 1600, so they bracket the whole record.
    uint32_t headGuard[2];
    uint8_t code[kProtectedCodeSize];
    uint8_t maskSeed[kBlockSize];
    VersionRecord engineVersion;
    VersionRecord featuresVersion;
    uint32_t tailGuard[2];
};

static_assert(sizeof(voq3_params) == 12);
static_assert(offsetof(voq3_params, sizeParameter) == 4 && offsetof(voq3_params, parameter2) == 8);
static_assert(sizeof(voq3_eye_info) == kEyeInfoSize);
static_assert(offsetof(voq3_eye_info, pupilX) == 12 && offsetof(voq3_eye_info, sharpness) == 28);
static_assert(sizeof(voq3_images) == 24);
static_assert(offsetof(voq3_images, crop) == 8 && offsetof(voq3_images, maskedCrop) == 16);
static_assert(sizeof(voq3_version) == kVersionSize);
static_assert(offsetof(voq3_version, date) == 12);
static_assert(sizeof(VersionRecord) == 20);
static_assert(offsetof(VersionRecord, patch) == 12 && offsetof(VersionRecord, date) == 16);
static_assert(sizeof(DeserializedFeatures) == kDeserializedSize);
static_assert(sizeof(voq3_deserialized_features) == kDeserializedSize);
// Eight-byte alignment is part of the public layout; IsAligned8 below tests a pointer against it.
static_assert(alignof(voq3_deserialized_features) == 8);
static_assert(offsetof(DeserializedFeatures, code) == 8);
static_assert(offsetof(DeserializedFeatures, maskSeed) == 1432);
static_assert(offsetof(DeserializedFeatures, engineVersion) == 1560);
static_assert(offsetof(DeserializedFeatures, featuresVersion) == 1580);
static_assert(offsetof(DeserializedFeatures, tailGuard) == 1600);
static_assert(sizeof(voq3_version_record) == sizeof(VersionRecord));
static_assert(offsetof(voq3_version_record, has_patch) == offsetof(VersionRecord, has_patch));
static_assert(offsetof(voq3_version_record, patch) == offsetof(VersionRecord, patch));
static_assert(offsetof(voq3_version_record, date) == offsetof(VersionRecord, date));
static_assert(offsetof(voq3_deserialized_features, code) == 8);
static_assert(offsetof(voq3_deserialized_features, maskSeed) == 1432);
static_assert(offsetof(voq3_deserialized_features, engineVersion) == 1560);
static_assert(offsetof(voq3_deserialized_features, featuresVersion) == 1580);
static_assert(offsetof(voq3_deserialized_features, tailGuard) == 1600);

// A pointer is 8-aligned when its three low address bits are zero; for example, 0x1008 passes and
// 0x100C fails.
inline bool IsAligned8(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & 7u) == 0;
}

}  // namespace voq3
