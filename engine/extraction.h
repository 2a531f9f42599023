#pragma once
// Body of the extraction exports once their arguments have passed the checks: the stage chain,
// the protection of its code, the features blob and the eye images.

#include <cstddef>
#include <cstdint>

#include "Stages.h"
#include "keys.h"
#include "voq3_engine.h"

namespace voq3 {

// Required working-set size for a size parameter (0 when it is out of range).
size_t working_set_size(int32_t sizeParameter);

// The stage calls the driver makes, in the order it makes them. The exports always use
// real_stages(); tests hand in their own to script what each stage finds.
struct stage_table {
    decltype(&locate_pupil_and_iris) locatePupilAndIris;
    decltype(&locate_eyelids) locateEyelids;
    decltype(&compute_quality_word) computeQualityWord;
    decltype(&find_glint) findGlint;
    decltype(&measure_pupil_edge_sharpness) measurePupilEdgeSharpness;
    decltype(&normalise_and_encode) normaliseAndEncode;
    decltype(&verify_pupil_region) verifyPupilRegion;
};
const stage_table& real_stages();

// The stage chain over an arena laid on the first `workingSetSize` bytes of the working set:
// 0 or a negative code (0x80000002 when the arena ran out). Fills the segmentation record and,
// when given, the eye info as the stages succeed.
int32_t run_extraction_stages(const stage_table& stages, const uint8_t* image, int32_t width,
                              int32_t height, uint8_t* codeBuffer, voq3_eye_info* eyeInfo,
                              void* workingSet, size_t workingSetSize, bool fineMode,
                              segmentation_record* segmentation);

// Zeroes the eye info, runs the chain and wipes the working set; then protects the code (0) or
// zeroes its 1424 bytes and returns the chain's code.
int32_t protect_iris_code(const EngineKeys& keys, const stage_table& stages, const uint8_t* image,
                          int32_t width, int32_t height, uint8_t* codeBuffer,
                          voq3_eye_info* eyeInfo, void* workingSet, size_t workingSetSize,
                          bool fineMode, segmentation_record* segmentation);

// `workingSetSize` is the required size, never the caller's possibly larger one. Returns 0, 1
// (no code), 0x80000002 (out of memory) or 0x80000004 (encode failure, or no keys).
int32_t run_extraction(const uint8_t* image, int32_t width, int32_t height, uint8_t* features,
                       size_t* featuresLength, voq3_eye_info* eyeInfo, void* workingSet,
                       size_t workingSetSize, bool fineMode, const voq3_images* images,
                       const stage_table& stages = real_stages());

}  // namespace voq3
