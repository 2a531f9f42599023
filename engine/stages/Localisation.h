#pragma once
// The circle stage (locate_pupil_and_iris, declared with the other stages) and the one step of
// it that later steps only see through its result.

#include <cstdint>

#include "Stages.h"

namespace voq3 {

// Grey level above which a pixel counts as specular reflection, from the subsampled image's
// smoothed histogram: the end of the bright run below level 255 when that run is small (under a
// tenth of the pixels) and ends above 240; 256 (no level) otherwise. 0 or smooth_profile's code.
int32_t find_reflection_level(stage_context* context, const uint8_t* small, int32_t width,
                              int32_t height, int32_t* level);

}  // namespace voq3
