#pragma once
// Full-resolution refinement of the pupil circle inside the smoothed, inpainted crop around the
// coarse pupil: a radial profile of the edge fixes the radius and the width of the edge band,
// then three concentric rings are fitted to the band's edge pixels.

#include <cstdint>

#include "Stages.h"

namespace voq3 {

// Entry i = trunc(cos(2 pi i / 127) x 2^20) and trunc(sin(2 pi i / 127) x 2^20); the step is
// 2 pi / 127, so entries 0 and 127 are the same point.
extern const int32_t circle_cos_table[128];
extern const int32_t circle_sin_table[128];

// Refines (centreX, centreY, radius), in crop coordinates. Edge pixels of the spaced gradient
// (limit 240, threshold 10, downward edges suppressed) vote for their distance from the centre
// when it lies in [minRadius, maxRadius] and their direction points at the centre within the
// pupil tolerance and maxMiss pixels. The profile's peak gives the radius R and half-width hw;
// the ring fit then searches the centre within hw / 2 and the radius within hw. 0, -99 (null
// crop or outputs, or a centre coordinate or radius of 0 or less) or -100; on -99 and -100
// nothing is written.
int32_t refine_pupil_boundary(stage_context* context, const uint8_t* crop, int32_t width,
                              int32_t height, int32_t* centreX, int32_t* centreY, int32_t* radius,
                              int32_t minRadius, int32_t maxRadius, int32_t maxMiss);

// Exhaustive search over centres within (rangeX, rangeY) of the circle and radii K from
// radius - below + step while K < radius + above - step, scoring the rings K - step, K and
// K + step (128 points each) by sum x count of the map values above threshold. The strictly
// best candidate (first in search order) replaces the circle; with no score above 0 it stays.
// Returns the best score (0 or more; capped at INT32_MAX), -99 (null map or outputs, empty map,
// negative circle, step of 0 or less, points other than 128) or -100.
int32_t fit_circle_rings(stage_context* context, const int32_t* map, int32_t height, int32_t width,
                         int32_t* centreX, int32_t* centreY, int32_t* radius, int32_t rangeX,
                         int32_t rangeY, int32_t below, int32_t above, int32_t step,
                         int32_t threshold, int32_t points);

}  // namespace voq3
