#include "extraction.h"

#include <cstring>

#include "arena.h"
#include "features_blob.h"
#include "keys.h"
#include "records.h"

namespace voq3 {
namespace {

// What the export shares with the feature encoder.
struct extraction_context {
    const uint8_t* image;
    int32_t width;
    int32_t height;
    void* workingSet;
    size_t workingSetSize;  // the required size, never the caller's larger one
    bool fineMode;
    voq3_eye_info* eyeInfo;
};

// The segmentation and encoding stages are not wired in yet: every image ends without a code, so
// the blob carries the all-zero protected code that a failed extraction writes.
int32_t protect_iris_code(void* context, uint8_t* codeBuffer) {
    auto* ctx = static_cast<extraction_context*>(context);
    if (ctx->eyeInfo != nullptr) std::memset(ctx->eyeInfo, 0, sizeof *ctx->eyeInfo);
    wipe_working_set(ctx->workingSet, ctx->workingSetSize);
    std::memset(codeBuffer, 0, kProtectedCodeSize);
    return kNoCode;
}

}  // namespace

size_t working_set_size(int32_t sizeParameter) {
    if (sizeParameter < 121 || sizeParameter > 339) return 0;
    return sizeParameter < 200 ? kFineWorkingSet : kCoarseWorkingSet;
}

int32_t run_extraction(const uint8_t* image, int32_t width, int32_t height, uint8_t* features,
                       size_t* featuresLength, voq3_eye_info* eyeInfo, void* workingSet,
                       size_t workingSetSize, bool fineMode, const voq3_images* /*images*/) {
    const EngineKeys* keys = engine_keys();
    if (keys == nullptr) {
        // No key file: nothing could be protected or tagged. The working set is handed back zeroed
        // as on every other path.
        wipe_working_set(workingSet, workingSetSize);
        return kEncodeError;
    }
    extraction_context context{image, width, height, workingSet, workingSetSize, fineMode, eyeInfo};
    FeatureProducer producer{protect_iris_code, &context, kNoCode};
    size_t length = 0;
    const int32_t written = write_features_blob(*keys, features, &producer, &length);
    wipe_working_set(workingSet, workingSetSize);
    if (written != kOk) return kEncodeError;
    if (featuresLength != nullptr) *featuresLength = length;
    return producer.result;
}

}  // namespace voq3
