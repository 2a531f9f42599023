#pragma once
// Pupil circle from the coarse search's best voted centre: a radial profile of the edges that
// point at it picks the radius among the profile's peaks, then the per-radius vote slices settle
// centre and radius jointly in a small window. Everything is on the subsampled grid.

#include <cstdint>

#include "Stages.h"

namespace voq3 {

// round(256 ln v) for v = 1..255; entry 0 is 0.
extern const uint16_t log_table[256];

// Natural logarithm of v in units of 1/256 (0 for 0 and 1).
int32_t ln_q8(uint32_t v);

// Picks the pupil radius among the peaks of an inward edge profile of nb bins; cumulativeOutward
// holds, per radius, the outward-pointing edge material up to it. The profile loses its dips
// (bins between two higher neighbours on each side), which splits peaks that touch. 0 or -100.
int32_t choose_pupil_radius(stage_context* context, int32_t* profile,
                            const int32_t* cumulativeOutward, int32_t nb, int32_t* radius,
                            int32_t* support, int32_t* score, int32_t radiusCap);

// gx, gy and magnitude are the normalised gradient planes and slices the (rmax - rmin) / 2 + 1
// vote maps of radii rmin, rmin + 2, ..., each width x height; none is changed. Gives the circle
// and the radius choice's score. 0, -100 or the code of a called primitive.
int32_t refine_pupil_circle(stage_context* context, const int32_t* gx, const int32_t* gy,
                            const int32_t* magnitude, const int32_t* slices, int32_t width,
                            int32_t height, int32_t centreX, int32_t centreY, int32_t rmin,
                            int32_t rmax, int32_t* circleX, int32_t* circleY, int32_t* circleRadius,
                            int32_t subsampleFactor, int32_t* score, int32_t radiusCap);

// Where refine_pupil_circle reads its vote slices: fill(k, x0, y0, w, h, window) writes the w x h
// cells of slice k whose top-left cell is (x0, y0), row after row, into window. The coarse search
// votes only those cells again instead of keeping every slice of the whole image.
struct slice_window_source {
    void (*fill)(void* state, int32_t k, int32_t x0, int32_t y0, int32_t w, int32_t h,
                 int32_t* window);
    void* state;
};

// refine_pupil_circle with the slices read through `source`.
int32_t refine_pupil_circle_from(stage_context* context, const int32_t* gx, const int32_t* gy,
                                 const int32_t* magnitude, const slice_window_source& source,
                                 int32_t width, int32_t height, int32_t centreX, int32_t centreY,
                                 int32_t rmin, int32_t rmax, int32_t* circleX, int32_t* circleY,
                                 int32_t* circleRadius, int32_t subsampleFactor, int32_t* score,
                                 int32_t radiusCap);

}  // namespace voq3
