#pragma once
// Body of the extraction exports once their arguments have passed the checks.

#include <cstddef>
#include <cstdint>

#include "voq3_engine.h"

namespace voq3 {

// Required working-set size for a size parameter (0 when it is out of range).
size_t working_set_size(int32_t sizeParameter);

int32_t run_extraction(const uint8_t* image, int32_t width, int32_t height, uint8_t* features,
                       size_t* featuresLength, voq3_eye_info* eyeInfo, void* workingSet,
                       size_t workingSetSize, bool fineMode, const voq3_images* images);

}  // namespace voq3
