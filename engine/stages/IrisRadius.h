#pragma once
// Iris (limbus) radius about the refined pupil centre, on the full-resolution image: a ring of
// edges whose darker side faces the centre, voted by the left and right sectors only (lids and
// lashes cover the top and bottom). The centre is not searched.

#include <cstdint>

#include "Stages.h"

namespace voq3 {

// mask is the coarse search's edge mask, one cell per maskFactor x maskFactor pixels (255 =
// excluded); pixels brighter than limit, or with a diagonal neighbour at `spacing` that is, give
// no edge. On success the radius output is set and the centre outputs keep their values.
// 0, -99 (null image, spacing outside 1..8, a centre coordinate or radius of 0 or less), -100,
// or the code of profile_peak.
int32_t find_iris_radius(stage_context* context, const uint8_t* image, const uint8_t* mask,
                         int32_t maskFactor, int32_t width, int32_t height, int32_t spacing,
                         int32_t* centreX, int32_t* centreY, int32_t* radius, int32_t minRadius,
                         int32_t maxRadius, int32_t maxMiss, int32_t limit);

// The profile shaping between the vote and the peak search: each radius from minRadius up is
// multiplied by its pixel count, then radii farther than minRadius / 2 from 2 x minRadius are
// damped by (minRadius / 2) / distance.
void weigh_iris_profile(int32_t* sum, const int32_t* count, int32_t minRadius, int32_t maxRadius);

}  // namespace voq3
