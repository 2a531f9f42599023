#pragma once
// Integer image primitives shared by the pupil, iris and eyelid searches: Sobel gradients,
// their normalisation to a magnitude and a Q15 unit direction, square-kernel convolutions,
// profile smoothing and peak finding, and the radial consistency test that decides whether a
// gradient pixel belongs to a dark disc about a given centre.
//
// Images are 8-bit grey, row after row without gaps. Gradient planes are int32 planes of the
// image's size; gx = left minus right and gy = top minus bottom, so (gx, gy) points towards the
// darker side. The gradient functions write only the pixels they accept: pass zero-filled planes.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Stages.h"

namespace voq3 {

// 3 x 3 and 5 x 5 smoothing kernels, row after row (sums 1000 and 2709).
extern const int32_t smooth3_kernel[9];
extern const int32_t smooth5_kernel[25];

// 3 x 3 Sobel over 1 <= x <= width - 2, 1 <= y <= height - 2. A pixel is accepted when the
// brightest of its 8 neighbours e satisfies 10 <= e <= limit; its components are then scaled by
// 255 / e and the magnitude plane gets gx^2 + gy^2. Rejected pixels get magnitude 0 and keep
// their gx, gy.
void sobel_gradient(int32_t height, int32_t width, const uint8_t* image, int32_t limit,
                    int32_t* magnitude, int32_t* gx, int32_t* gy);

// As sobel_gradient over spacing <= x, y <= size - 1 - spacing, but brightness e is the
// maximum of the centre and the four diagonal pixels at `spacing`, accepted when
// 10 <= e < limit. `rowSpacing` is spacing x width.
void sobel_gradient_spaced(int32_t height, int32_t width, int32_t spacing, int32_t rowSpacing,
                           const uint8_t* image, int32_t limit, int32_t* magnitude, int32_t* gx,
                           int32_t* gy);

// Sobel with every neighbour at `spacing`, unscaled, over spacing <= x, y <= size - 1 - spacing.
// In this order: a pixel whose mask cell (mask may be null; one cell per maskFactor x maskFactor
// pixels) is 255 gets magnitude 0; a pixel where the centre or a diagonal at `spacing` exceeds
// limit is not written; a pixel closer to (centreX, centreY) than the exclusion radius gets
// magnitude 0; any other gets gx, gy and gx^2 + gy^2.
void sobel_gradient_masked(int32_t height, int32_t width, int32_t spacing, int32_t rowSpacing,
                           const uint8_t* image, const uint8_t* mask, int32_t limit,
                           int32_t* magnitude, int32_t* gx, int32_t* gy,
                           int32_t exclusionRadiusSquared, int32_t centreX, int32_t centreY,
                           int32_t maskFactor);

// The gradient functions' pixel steps, for a stage that needs the gradient of only some pixels.
// 3 x 3 Sobel with neighbours at distance `step` (columns) and `rowStep` (rows) from p.
inline void sobel_at(const uint8_t* p, int32_t step, int32_t rowStep, int32_t* gx, int32_t* gy) {
    const int32_t tl = p[-rowStep - step], t = p[-rowStep], tr = p[-rowStep + step];
    const int32_t l = p[-step], r = p[step];
    const int32_t bl = p[rowStep - step], b = p[rowStep], br = p[rowStep + step];
    *gx = 2 * (l - r) + tl + bl - tr - br;
    *gy = 2 * (t - b) + tl + tr - bl - br;
}

// Brightest of the centre and the four diagonal pixels at distance `step` / `rowStep`.
inline int32_t diagonal_max(const uint8_t* p, int32_t step, int32_t rowStep) {
    return std::max(
        {p[0], p[-rowStep - step], p[-rowStep + step], p[rowStep - step], p[rowStep + step]});
}

// Squared magnitudes at or below threshold become 0; with suppressDown, so do edges whose darker
// side lies within 30 degrees of straight down (gy > 0 and 4 gx^2 < magnitude). Every other entry
// gets the rounded magnitude and its direction scaled to a Q15 unit vector. Suppressed entries
// keep their directions.
void normalise_gradient(int32_t* magnitude, int32_t* gx, int32_t* gy, int32_t count,
                        int32_t threshold, bool suppressDown);

// Kernel-weighted mean (divided by the kernel sum) of every k x k neighbourhood that fits the
// image, from the values before the call; pixels within (k - 1) / 2 of the border are kept.
// 0, -99 for a null image or an unusable kernel, -100 when the arena has no room for the copy.
int32_t convolve_image(stage_context* context, uint8_t* image, int32_t width, int32_t height,
                       const int32_t* kernel, int32_t k);

// The same on an int32 map, except that border entries become 0 and interior results below 1
// become 0.
int32_t convolve_map(stage_context* context, int32_t* map, int32_t width, int32_t height,
                     const int32_t* kernel, int32_t k);

// Each entry becomes the mean of [i - halfWindow, i + halfWindow] clipped to the profile, at
// least 1. 0 or -100.
int32_t smooth_profile(stage_context* context, int32_t* profile, int32_t count, int32_t halfWindow);

// Smooths the profile, then reports its first largest entry and the half-width of the peak
// there. 0 or the code of smooth_profile.
int32_t profile_peak(stage_context* context, int32_t* profile, int32_t count, int32_t halfWindow,
                     int32_t* peakValue, int32_t* peakIndex, int32_t* halfWidth);

// round_sqrt, also right beyond its 2^24 range (gradient magnitudes of sobel_gradient_spaced can
// get there when the tested pixels are much darker than the Sobel neighbours).
inline int32_t rounded_magnitude(uint32_t squared) {
    // The floor root of squared x 256 (below 2^40, exact in a double; see int_sqrt) in
    // sixteenths, rounded; below 2^24 this is round_sqrt.
    const auto sixteenths = static_cast<uint32_t>(std::sqrt(static_cast<double>(squared) * 256.0));
    return static_cast<int32_t>((sixteenths + 8) >> 4);
}

// The radial consistency test's measures of one gradient pixel (x, y) with Q15 unit direction
// (ux, uy) about a centre: offset, squared distance O, rounded distance P, and the squared miss
// of the point reached by following the gradient for P towards the darker side.
struct radial_measure {
    int32_t dx, dy;
    int32_t distanceSquared;  // O
    int32_t distance;         // P
    int32_t miss;
};
inline radial_measure measure_radial(int32_t x, int32_t y, int32_t centreX, int32_t centreY,
                                     int32_t ux, int32_t uy) {
    radial_measure m{};
    m.dx = x - centreX;
    m.dy = y - centreY;
    m.distanceSquared = m.dx * m.dx + m.dy * m.dy;
    m.distance = rounded_magnitude(static_cast<uint32_t>(m.distanceSquared));
    const int32_t missX = m.dx + ((m.distance * ux) >> 15);
    const int32_t missY = m.dy + ((m.distance * uy) >> 15);
    m.miss = missX * missX + missY * missY;
    return m;
}

// Pupil tolerance: O / 16 in the narrow cone straight above the centre (-dy > 2 |dx|), else O / 9.
int32_t pupil_radial_tolerance(const radial_measure& m);
// Coarse pupil search and radial profile: miss <= pupil tolerance.
bool supports_pupil_circle(const radial_measure& m);
// Full-resolution pupil refinement: as above, and miss <= maxMissSquared and
// minRadius <= P <= maxRadius.
bool supports_pupil_refinement(const radial_measure& m, int32_t minRadius, int32_t maxRadius,
                               int32_t maxMissSquared);

// Iris tolerance: -1 (pixel not used) when |dy| > 2 |dx|; O / 16 when |dy| > |dx|; O / 9 when
// |dx| < 2 |dy|; otherwise O / 4.
int32_t iris_radial_tolerance(const radial_measure& m);
// Iris radius search: a usable pixel with miss < tolerance, miss < maxMissSquared and
// minRadius^2 <= O <= maxRadius^2.
bool supports_iris_radius(const radial_measure& m, int32_t minRadius, int32_t maxRadius,
                          int32_t maxMissSquared);

}  // namespace voq3
