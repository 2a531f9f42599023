#include "extraction.h"

#include <cstring>

#include "EyeImages.h"
#include "arena.h"
#include "features_blob.h"
#include "protection.h"
#include "records.h"

namespace voq3 {
namespace {

constexpr int32_t kArenaExhausted = -100;
constexpr int32_t kGlintStrengthFloor = 2500;  // a glint this weak or weaker is not trusted
constexpr int32_t kSharpnessStripStride = 192;
constexpr int32_t kSharpnessProfileLength = 32;

// What the export shares with the feature encoder.
struct extraction_context {
    const EngineKeys* keys;
    const stage_table* stages;
    const uint8_t* image;
    int32_t width;
    int32_t height;
    void* workingSet;
    size_t workingSetSize;  // the required size, never the caller's larger one
    bool fineMode;
    voq3_eye_info* eyeInfo;
    segmentation_record* segmentation;
};

int32_t StageFailure(int32_t code) {
    return code == kArenaExhausted ? kOutOfMemory : code;
}

// Stage values are pixel coordinates; wrap rather than overflow on anything absurd.
int32_t Wrap(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// The stages' result as the exports report it: a missing code is not an error, running out of
// working set is.
int32_t ResultWord(int32_t stagesResult) {
    if (stagesResult == kOk || stagesResult == kOutOfMemory) return stagesResult;
    return kNoCode;
}

int32_t ProduceFeature(void* context, uint8_t* codeBuffer) {
    auto* ctx = static_cast<extraction_context*>(context);
    return ResultWord(protect_iris_code(*ctx->keys, *ctx->stages, ctx->image, ctx->width,
                                        ctx->height, codeBuffer, ctx->eyeInfo, ctx->workingSet,
                                        ctx->workingSetSize, ctx->fineMode, ctx->segmentation));
}

}  // namespace

size_t working_set_size(int32_t sizeParameter) {
    if (sizeParameter < 121 || sizeParameter > 339) return 0;
    return sizeParameter < 200 ? kFineWorkingSet : kCoarseWorkingSet;
}

const stage_table& real_stages() {
    static constexpr stage_table kStages{
        locate_pupil_and_iris,        locate_eyelids,       compute_quality_word, find_glint,
        measure_pupil_edge_sharpness, normalise_and_encode, verify_pupil_region,
    };
    return kStages;
}

int32_t run_extraction_stages(const stage_table& stages, const uint8_t* image, int32_t width,
                              int32_t height, uint8_t* codeBuffer, voq3_eye_info* eyeInfo,
                              void* workingSet, size_t workingSetSize, bool fineMode,
                              segmentation_record* segmentation) {
    Arena* arena = arena_create(workingSet, workingSetSize, 0);
    if (arena == nullptr) return kOutOfMemory;
    stage_context context{arena};

    circle_record circle{};
    int32_t result = stages.locatePupilAndIris(&context, image, width, height, fineMode, &circle);
    if (result < 0) return StageFailure(result);
    segmentation->circle = circle;

    eyelid_record eyelids{};
    result = stages.locateEyelids(&context, image, width, height, fineMode, circle.pupilX,
                                  circle.pupilY, circle.pupilRadius, circle.irisRadius, &eyelids);
    if (result < 0) return StageFailure(result);
    segmentation->eyelids = eyelids;

    result = stages.computeQualityWord(image, width, height, segmentation);
    if (result < 0) return StageFailure(result);

    // Glint and sharpness feed only the eye info.
    if (eyeInfo != nullptr) {
        glint_record glint{-1, -1, -1, 0};
        int32_t referenceX = 0;
        int32_t referenceY = 0;
        if (stages.findGlint(&context, image, width, height, width, &glint) >= 0) {
            if (glint.x < 0 || glint.y < 0 || glint.strength <= kGlintStrengthFloor) {
                referenceX = -1;
                referenceY = -1;
            } else {
                // The glint finder works at a quarter of the resolution.
                referenceX = Wrap(int64_t{4} * glint.x);
                referenceY = Wrap(int64_t{4} * glint.y);
            }
        }
        const int32_t angle = vector_angle(Wrap(int64_t{circle.pupilX} - referenceX),
                                           Wrap(int64_t{circle.pupilY} - referenceY));
        // Its result is not looked at: a strip that could not be measured leaves what it wrote.
        stages.measurePupilEdgeSharpness(
            &context, image, width, height, circle.pupilX, circle.pupilY, circle.pupilRadius, angle,
            &eyeInfo->sharpness, kSharpnessStripStride, kSharpnessProfileLength);
    }

    result = stages.normaliseAndEncode(&context, image, width, height, segmentation, codeBuffer);
    if (result < 0) return StageFailure(result);

    if (eyeInfo != nullptr) {
        eyeInfo->irisX = circle.irisX;
        eyeInfo->irisY = circle.irisY;
        eyeInfo->irisDiameter = Wrap(int64_t{2} * circle.irisRadius);
        eyeInfo->pupilX = circle.pupilX;
        eyeInfo->pupilY = circle.pupilY;
        eyeInfo->pupilDiameter = Wrap(int64_t{2} * circle.pupilRadius);
        eyeInfo->quality = static_cast<int32_t>((segmentation->qualityWord >> 24) & 0xFF);
    }

    // Reports its own lack of memory as 0x80000002.
    return stages.verifyPupilRegion(&context, image, width, height, circle.pupilX, circle.pupilY,
                                    circle.irisRadius);
}

int32_t protect_iris_code(const EngineKeys& keys, const stage_table& stages, const uint8_t* image,
                          int32_t width, int32_t height, uint8_t* codeBuffer,
                          voq3_eye_info* eyeInfo, void* workingSet, size_t workingSetSize,
                          bool fineMode, segmentation_record* segmentation) {
    if (eyeInfo != nullptr) std::memset(eyeInfo, 0, sizeof *eyeInfo);
    const int32_t result =
        run_extraction_stages(stages, image, width, height, codeBuffer, eyeInfo, workingSet,
                              workingSetSize, fineMode, segmentation);
    wipe_working_set(workingSet, workingSetSize);
    if (result == kOk) {
        protect_code(keys, codeBuffer);
        return kOk;
    }
    // Whatever a failed chain left in the code is not a code.
    std::memset(codeBuffer, 0, kProtectedCodeSize);
    return result;
}

int32_t run_extraction(const uint8_t* image, int32_t width, int32_t height, uint8_t* features,
                       size_t* featuresLength, voq3_eye_info* eyeInfo, void* workingSet,
                       size_t workingSetSize, bool fineMode, const voq3_images* images,
                       const stage_table& stages) {
    const EngineKeys* keys = engine_keys();
    if (keys == nullptr) {
        // No key file: nothing could be protected or tagged. The working set is handed back zeroed
        // as on every other path.
        wipe_working_set(workingSet, workingSetSize);
        return kEncodeError;
    }
    segmentation_record segmentation{};
    extraction_context context{keys,       &stages,        image,    width,   height,
                               workingSet, workingSetSize, fineMode, eyeInfo, &segmentation};
    FeatureProducer producer{ProduceFeature, &context, kNoCode};
    size_t length = 0;
    const int32_t written = write_features_blob(*keys, features, &producer, &length);
    wipe_working_set(workingSet, workingSetSize);
    if (written != kOk) return kEncodeError;
    if (featuresLength != nullptr) *featuresLength = length;

    // The images follow the segmentation as the stages left it, whatever the result: a zero
    // circle when no pupil was found.
    if (images != nullptr) {
        const circle_record& circle = segmentation.circle;
        if (images->crop != nullptr) {
            crop_eye_image(image, width, height, circle.irisX, circle.irisY, circle.irisRadius,
                           images->crop, images->width, images->height);
        }
        if (images->maskedCrop != nullptr) {
            render_masked_eye_image_with_own_arena(
                image, width, height, circle.irisX, circle.irisY, circle.irisRadius,
                segmentation.eyelids, images->maskedCrop, images->width, images->height);
        }
    }
    return producer.result;
}

}  // namespace voq3
