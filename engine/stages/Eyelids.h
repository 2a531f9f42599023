#pragma once
// The eyelid search's steps, below its stage call `locate_eyelids` (Stages.h). They work on the
// image subsampled by the localisation's factor; x is the column and y the row, growing down.

#include <cstdint>

#include "Stages.h"

namespace voq3 {

// Edge extraction, parabola fit and plausibility check on the subsampled image (smoothed in
// place). The pupil and iris circles are in subsampled pixels. A curve that crosses the pupil or
// leaves the image within the iris width zeroes the whole record (result 0). 0, -100 or the fit's
// code.
int32_t extract_eyelid_edges(stage_context* context, uint8_t* image, int32_t width, int32_t height,
                             int32_t pupilX, int32_t pupilY, int32_t pupilRadius,
                             int32_t irisRadius, eyelid_record* eyelids);

// Fits each lid whose half of the filtered edge-magnitude plane is strong enough (mean and count
// above 40): the band of rows holding most of its strength is kept, and each strong pixel counts
// magnitude / mean times. The plane's rows outside the bands are cleared. Fills the curves found
// (in subsampled units); 0, -100, or the code of the fit.
int32_t fit_eyelid_parabolas(stage_context* context, int32_t* magnitude, int32_t width,
                             int32_t height, int32_t pupilY, int32_t irisRadius,
                             eyelid_record* eyelids);

// Least-squares polynomial y(x) of the given degree (0..7) through n points. Coefficient k comes
// out scaled by 2^(8k+5), so degree 2 gives the units of an eyelid curve. 0, -99 (a null list,
// degree out of range or not below n), -100 (no memory), -1 (singular system).
int32_t fit_polynomial(stage_context* context, const int32_t* xs, const int32_t* ys, int32_t n,
                       int32_t degree, int32_t* coefficients);

// Fraction-free elimination without pivot search of the N x N system (row after row), then back
// substitution with solution k scaled by 2^(8k+5). Intermediate values are kept exactly (they
// outgrow 64 bits for a few hundred points); the solution holds the low 64 bits of each value.
// 0, or -1 when the last pivot is 0 (or N is outside 1..8).
int32_t solve_normal_equations(int32_t n, int64_t* matrix, int64_t* solution, int64_t* rhs);

// The band of a lid's row profile: around the profile's first maximum k, grown one entry at a
// time towards the larger neighbour (ties to the higher index) until it holds more than three
// quarters of the profile's sum, the peak itself not counted; entries k - l < i < k + r lie
// inside. When that never happens, l = k and r = count - k - 1.
struct eyelid_band {
    int32_t k, l, r;
};
eyelid_band grow_eyelid_band(const int32_t* profile, int32_t count);

// False when, at a column of the iris width inside the image, the upper curve reaches the
// pupil's lower edge row or the lower curve its upper edge row, or either leaves the image.
bool eyelids_plausible(const eyelid_record& eyelids, int32_t width, int32_t height, int32_t pupilX,
                       int32_t pupilY, int32_t pupilRadius, int32_t irisRadius);

// Mean of the (2 radius + 1)^2 window around every pixel, clipped to the image, from the values
// before the call; at least 1. 0, -99 (null image or negative radius) or -100.
int32_t box_smooth(stage_context* context, int32_t width, int32_t height, uint8_t* image,
                   int32_t radius);

}  // namespace voq3
