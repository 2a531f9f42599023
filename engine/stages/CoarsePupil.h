#pragma once
// Coarse pupil search on the subsampled image: every edge pixel votes, for each searched radius,
// for the point that far towards its darker side; the best voted centre goes to the radial
// profile refinement. Afterwards the image holds the edge mask that the iris search reads:
// 255 where a pixel has no edge pointing at the pupil, half its smoothed grey value elsewhere.

#include <cstdint>

#include "Stages.h"

namespace voq3 {

// Searches radii rmin, rmin + 2, ... up to rmax (so (rmax - rmin) / 2 + 1 vote slices). The
// image is smoothed and then turned into the edge mask. 0, -99 (null image), -100, -1 (no
// candidate; the outputs are then 0) or the code of a called step.
int32_t find_pupil_coarse(stage_context* context, uint8_t* small, int32_t width, int32_t height,
                          int32_t* centreX, int32_t* centreY, int32_t* radius,
                          int32_t subsampleFactor, int32_t rmin, int32_t rmax, int32_t radiusCap,
                          int32_t limit);

// Fills one vote slice per radius (votes x counts of every cell, as unsigned 32-bit values) and
// adds slice / radius into the total map; votes and counts are scratch planes of n entries.
void accumulate_centre_votes(int32_t rmin, int32_t rmax, int32_t* votes, int32_t n, int32_t* counts,
                             int32_t height, int32_t width, const int32_t* magnitude,
                             const int32_t* gx, const int32_t* gy, int32_t* slices, int32_t* total);

// What accumulate_centre_votes adds to the total map, without the slices, as the search casts
// its votes when it keeps none: the edges of the normalised planes are listed once and every
// radius votes from the list. 0, -99 (rmin below 1, or an image of 2^23 cells or more) or -100.
int32_t accumulate_total_votes(stage_context* context, int32_t rmin, int32_t rmax, int32_t height,
                               int32_t width, const int32_t* magnitude, const int32_t* gx,
                               const int32_t* gy, int32_t* total);

}  // namespace voq3
