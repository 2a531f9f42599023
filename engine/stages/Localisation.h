#pragma once
// The circle stage (locate_pupil_and_iris, declared with the other stages) and two of its steps
// that the stage's result alone does not show: the reflection level, and the stage's end from the
// refined pupil circle, which no image brings to its smallest pupils.

#include <cstdint>

#include "Stages.h"

namespace voq3 {

// Grey level above which a pixel counts as specular reflection, from the subsampled image's
// smoothed histogram: the end of the bright run below level 255 when that run is small (under a
// tenth of the pixels) and ends above 240; 256 (no level) otherwise. 0 or smooth_profile's code.
int32_t find_reflection_level(stage_context* context, const uint8_t* small, int32_t width,
                              int32_t height, int32_t* level);

// The stage's end, from the refined pupil circle in `circle` on: a pupil radius at or below the
// mode's smallest (3 in fine mode, 5 in coarse mode) fails with -5; otherwise the iris is searched
// as a radius about the pupil centre (edgeMask is the coarse search's, on the grid subsampled by
// 2 in fine mode and 3 in coarse mode) and both circles are checked. 0, -5 or the code of the
// iris search.
int32_t find_iris_about_pupil(stage_context* context, const uint8_t* image, int32_t width,
                              int32_t height, bool fineMode, const uint8_t* edgeMask,
                              int32_t reflectionLevel, circle_record* circle);

}  // namespace voq3
