// The nine exports: argument checks in their fixed order (the first failing check decides), then
// the work. Nothing here throws; nothing is written before the checks pass.

#include <cstring>

#include "compare.h"
#include "extraction.h"
#include "features_blob.h"
#include "keys.h"
#include "records.h"
#include "template.h"
#include "voq3_engine.h"

using namespace voq3;

namespace {

// Copies the four fields one by one into the caller's struct, for the library's own engine and
// features versions. voq3_get_features_version copies a template's record itself, because that
// record may lack a patch.
void FillVersion(const VersionValue& v, voq3_version* out) {
    out->major = v.major;
    out->minor = v.minor;
    out->patch = v.patch;
    out->date = v.date;
}

// Accepts a frame of at most 640 x 480 in either orientation. For example, 600 x 400 passes the
// first test, 400 x 600 passes the second, and 600 x 600 fails both. Zero or negative sizes pass
// this test, so callers must check that the sizes are positive first.
bool FitsFrame(int32_t width, int32_t height) {
    return (width <= 640 && height <= 480) || (width <= 480 && height <= 640);
}

// This is the shared body of both extraction exports. It returns the code of the first check that
// fails, and it touches eyeInfo and the working set only after every check has passed.
int32_t Extract(const uint8_t* image, int32_t width, int32_t height, uint8_t* features,
                size_t featuresSize, size_t* featuresLength, voq3_eye_info* eyeInfo,
                size_t eyeInfoSize, void* workingSet, size_t workingSetSize,
                const voq3_params* params, const voq3_images* images) {
    if (image == nullptr) return kInvalidArgument;
    if (width <= 0 || height <= 0) return kInvalidArgument;
    if (!FitsFrame(width, height)) return kInvalidArgument;
    if (features == nullptr) return kInvalidArgument;
    if (workingSet == nullptr) return kInvalidArgument;
    // A misaligned working set gets its own code, kMisaligned. That code is returned only once
    // image, both dimensions, features and workingSet have passed their null and range checks.
    if (!IsAligned8(workingSet)) return kMisaligned;
    if (params == nullptr) return kInvalidArgument;
    // working_set_size gives 0 for a sizeParameter it does not accept. That zero is rejected
    // before the caller's buffer is compared with it, so an unsupported parameter never reaches
    // run_extraction.
    const size_t required = working_set_size(params->sizeParameter);
    if (required == 0) return kInvalidArgument;
    if (workingSetSize < required) return kInvalidArgument;
    // The feature buffer must be exactly kFeaturesBufferSize; a larger buffer is rejected too. The
    // same exact-size rule applies to eyeInfoSize, but only when eyeInfo is given.
    if (featuresSize != kFeaturesBufferSize) return kInvalidArgument;
    if (eyeInfo != nullptr && eyeInfoSize != kEyeInfoSize) return kInvalidArgument;
    // The renderers do 32-bit fixed-point arithmetic on the output size: bound it first.
    if (images != nullptr && (images->crop != nullptr || images->maskedCrop != nullptr) &&
        (images->width <= 0 || images->height <= 0 || !FitsFrame(images->width, images->height))) {
        return kInvalidArgument;
    }
    // Presetting every byte to 0xFF means any field that run_extraction leaves unwritten reads
    // back as all ones.
    if (eyeInfo != nullptr) std::memset(eyeInfo, 0xFF, sizeof *eyeInfo);
    // The working set is passed on with its required size rather than the caller's possibly larger
    // size. The flag is true only for a sizeParameter below 200, so 150 gives true and 200 gives
    // false.
    return run_extraction(image, width, height, features, featuresLength, eyeInfo, workingSet,
                          required, params->sizeParameter < 200, images);
}

}  // namespace

extern "C" {

VOQ3_API int32_t voq3_get_version(int32_t type, voq3_version* out, size_t outSize) {
    // outSize must equal kVersionSize exactly. An unknown type is rejected only after the pointer
    // and size checks.
    if (out == nullptr || outSize != kVersionSize) return kInvalidArgument;
    if (type == VOQ3_VERSION_ENGINE) {
        FillVersion(kEngineVersion, out);
    } else if (type == VOQ3_VERSION_FEATURES) {
        FillVersion(kFeaturesVersion, out);
    } else {
        return kInvalidArgument;
    }
    return kOk;
}

VOQ3_API int32_t voq3_get_max_features_size(size_t* out) {
    if (out == nullptr) return kInvalidArgument;
    *out = kFeaturesBufferSize;
    return kOk;
}

VOQ3_API int32_t voq3_get_extraction_working_set_size(size_t* out, const voq3_params* params) {
    if (out == nullptr) return kInvalidArgument;
    if (params == nullptr) return kInvalidArgument;
    // This uses the same rule as Extract, so any size reported here is exactly the minimum that
    // extraction accepts for the same params.
    const size_t required = working_set_size(params->sizeParameter);
    if (required == 0) return kInvalidArgument;
    *out = required;
    return kOk;
}

VOQ3_API int32_t voq3_get_deserialized_features_size(size_t* out) {
    if (out == nullptr) return kInvalidArgument;
    *out = kDeserializedSize;
    return kOk;
}

VOQ3_API int32_t voq3_extract_features_with_images(
    const uint8_t* image, int32_t width, int32_t height, uint8_t* features, size_t featuresSize,
    size_t* featuresLength, voq3_eye_info* eyeInfo, size_t eyeInfoSize, void* workingSet,
    size_t workingSetSize, const voq3_params* params, const voq3_images* images) {
    return Extract(image, width, height, features, featuresSize, featuresLength, eyeInfo,
                   eyeInfoSize, workingSet, workingSetSize, params, images);
}

// Runs the same path with no image request, so the crop output checks are skipped.
VOQ3_API int32_t voq3_extract_features(const uint8_t* image, int32_t width, int32_t height,
                                       uint8_t* features, size_t featuresSize,
                                       size_t* featuresLength, voq3_eye_info* eyeInfo,
                                       size_t eyeInfoSize, void* workingSet, size_t workingSetSize,
                                       const voq3_params* params) {
    return Extract(image, width, height, features, featuresSize, featuresLength, eyeInfo,
                   eyeInfoSize, workingSet, workingSetSize, params, nullptr);
}

VOQ3_API int32_t voq3_deserialize_features(const uint8_t* blob, size_t blobSize,
                                           voq3_deserialized_features* object, size_t objectSize) {
    // A blob shorter than 8 bytes is rejected before any parsing. An objectSize above
    // kDeserializedSize is accepted, and the remaining validation happens inside
    // read_features_blob with the engine keys.
    if (blob == nullptr || blobSize < 8 || object == nullptr) return kInvalidArgument;
    if (!IsAligned8(object)) return kMisaligned;
    if (objectSize < kDeserializedSize) return kInvalidArgument;
    return read_features_blob(engine_keys(), blob, blobSize,
                              reinterpret_cast<DeserializedFeatures*>(object));
}

VOQ3_API int32_t voq3_get_features_version(const voq3_deserialized_features* object, int32_t type,
                                           voq3_version* out, size_t outSize) {
    if (object == nullptr) return kInvalidArgument;
    if (!IsAligned8(object)) return kMisaligned;
    const auto* features = reinterpret_cast<const DeserializedFeatures*>(object);
    if (!guards_hold(engine_keys(), features) || out == nullptr || outSize != kVersionSize ||
        (type != VOQ3_VERSION_ENGINE && type != VOQ3_VERSION_FEATURES)) {
        return kInvalidArgument;
    }
    const VersionRecord& v =
        type == VOQ3_VERSION_ENGINE ? features->engineVersion : features->featuresVersion;
    out->major = v.major;
    out->minor = v.minor;
    // A record without a patch reports its patch as 0.
    out->patch = v.has_patch ? v.patch : 0;
    out->date = v.date;
    return kOk;
}

VOQ3_API int32_t voq3_compare(const voq3_deserialized_features* a,
                              const voq3_deserialized_features* b, const voq3_params* params,
                              int32_t* score) {
    // The checks run in this order: both pointers, both alignments, the guards on a, then together
    // the guards on b, score, params and a parameter2 within 1..16. Every rejection except
    // misalignment returns kInvalidArgument.
    if (a == nullptr || b == nullptr) return kInvalidArgument;
    if (!IsAligned8(a) || !IsAligned8(b)) return kMisaligned;
    const auto* fa = reinterpret_cast<const DeserializedFeatures*>(a);
    const auto* fb = reinterpret_cast<const DeserializedFeatures*>(b);
    const EngineKeys* keys = engine_keys();
    if (!guards_hold(keys, fa)) return kInvalidArgument;
    if (!guards_hold(keys, fb) || score == nullptr || params == nullptr || params->parameter2 < 1 ||
        params->parameter2 > 16) {
        return kInvalidArgument;
    }
    *score = compare_templates(*fa, *fb);
    return kOk;
}

}  // extern "C"
