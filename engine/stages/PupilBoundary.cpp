/*
 * Refines a coarse pupil circle at full resolution, with all scratch memory taken from the
 * stage_context arena. refine_pupil_boundary builds a gradient map of the crop and keeps only edge
 * pixels that vote consistently for the current centre. The peak of their distance histogram gives
 * the radius and the edge half-width, and the map is then smoothed and clipped to that band.
 * fit_circle_rings scores candidate centres and radii by the map values on three neighbouring
 * rings, using integer offsets built from the 2^20-scaled cosine and sine tables. Every arena
 * block either function takes is freed before it returns.
 */
#include "PupilBoundary.h"

#include <algorithm>
#include <climits>

#include "LocalisationPrimitives.h"

namespace voq3 {

// clang-format off
const int32_t circle_cos_table[128] = {
    1048576, 1047292, 1043447, 1037047, 1028110, 1016657, 1002716, 986321,
    967512, 946336, 922844, 897093, 869147, 839074, 806948, 772847,
    736855, 699060, 659554, 618434, 575800, 531757, 486413, 439879,
    392268, 343698, 294286, 244154, 193425, 142222, 90671, 38898,
    -12968, -64805, -116482, -167875, -218856, -269302, -319090, -368096,
    -416201, -463288, -509241, -553948, -597300, -639189, -679515, -718177,
    -755082, -790140, -823263, -854372, -883390, -910247, -934876, -957217,
    -977215, -994822, -1009995, -1022696, -1032895, -1040565, -1045689, -1048255,
    -1048255, -1045689, -1040565, -1032895, -1022696, -1009995, -994822, -977215,
    -957217, -934876, -910247, -883390, -854372, -823263, -790140, -755082,
    -718177, -679515, -639189, -597300, -553948, -509241, -463288, -416201,
    -368096, -319090, -269302, -218856, -167875, -116482, -64805, -12968,
    38898, 90671, 142222, 193425, 244154, 294286, 343698, 392268,
    439879, 486413, 531757, 575800, 618434, 659554, 699060, 736855,
    772847, 806948, 839074, 869147, 897093, 922844, 946336, 967512,
    986321, 1002716, 1016657, 1028110, 1037047, 1043447, 1047292, 1048576,
};

// The sine column is negated where the ring offsets are built, so increasing index runs
// counter-clockwise on screen, with y growing downwards.
const int32_t circle_sin_table[128] = {
    0, 51855, 103585, 155060, 206156, 256748, 306711, 355924,
    404266, 451618, 497865, 542894, 586595, 628860, 669585, 708673,
    746026, 781553, 815168, 846788, 876336, 903739, 928931, 951849,
    972438, 990647, 1006432, 1019754, 1030581, 1038886, 1044648, 1047854,
    1048495, 1046571, 1042086, 1035050, 1025481, 1013403, 998845, 981843,
    962438, 940678, 916615, 890310, 861826, 831232, 798605, 764023,
    727572, 689340, 649421, 607913, 564917, 520539, 474887, 428073,
    380211, 331419, 281816, 231523, 180664, 129362, 77744, 25935,
    -25935, -77744, -129362, -180664, -231523, -281816, -331419, -380211,
    -428073, -474887, -520539, -564917, -607913, -649421, -689340, -727572,
    -764023, -798605, -831232, -861826, -890310, -916615, -940678, -962438,
    -981843, -998845, -1013403, -1025481, -1035050, -1042086, -1046571, -1048495,
    -1047854, -1044648, -1038886, -1030581, -1019754, -1006432, -990647, -972438,
    -951849, -928931, -903739, -876336, -846788, -815168, -781553, -746026,
    -708673, -669585, -628860, -586595, -542894, -497865, -451618, -404266,
    -355924, -306711, -256748, -206156, -155060, -103585, -51855, 0,
};
// clang-format on

namespace {

// Each ring is sampled at every table entry, so fit_circle_rings accepts only this point count.
constexpr int32_t kRingPoints = 128;
// Passed as the limit to sobel_gradient_spaced.
constexpr int32_t kGradientLimit = 240;
// Passed as the threshold to normalise_gradient.
constexpr int32_t kGradientThreshold = 10;
// After smoothing, band pixels below this magnitude are dropped before the ring fit.
constexpr int32_t kBandFloor = 10;

}  // namespace

// The offsets are rounded towards minus infinity: (h x table) >> 20. For example, h = 10 and entry
// 0 (2^20) give an x offset of 10.
int32_t fit_circle_rings(stage_context* context, const int32_t* map, int32_t height, int32_t width,
                         int32_t* centreX, int32_t* centreY, int32_t* radius, int32_t rangeX,
                         int32_t rangeY, int32_t below, int32_t above, int32_t step,
                         int32_t threshold, int32_t points) {
    // Pointers and sizes are checked before any allocation, so a -99 return has nothing to free.
    if (map == nullptr || centreX == nullptr || centreY == nullptr || radius == nullptr) return -99;
    if (height <= 0 || width <= 0 || points <= 0 || points != kRingPoints) return -99;
    const int32_t cx = *centreX, cy = *centreY, r = *radius;
    if (cx < 0 || cy < 0 || r < 0) return -99;
    // A step of 0 or less would never leave the radius loop.
    if (step <= 0) return -99;

    // One pair of offset tables per radius H = first + n x step; radii of 0 or less keep zero
    // offsets, so all their points are the candidate centre.
    const int64_t first = int64_t{r} - below;
    // Radii run from first to first + span. For example, r = 20, below = above = 3 and step 1 give
    // seven tables, for radii 17..23.
    const int64_t span = int64_t{below} + above;
    const int64_t radii = span >= 0 ? span / step + 1 : 0;
    // Keeps n x 2 x 128 inside int32 range; the element count is computed in size_t.
    if (radii > INT32_MAX / (2 * kRingPoints)) return -100;
    // At least one table is allocated, so an empty radius range still gets a valid block. calloc
    // leaves non-positive radii at offset zero.
    auto* offsets = static_cast<int32_t*>(arena_calloc(
        context->arena, static_cast<size_t>(std::max<int64_t>(radii, 1)) * 2 * kRingPoints,
        sizeof(int32_t)));
    if (offsets == nullptr) return -100;
    // Table n starts at n x 256 and holds 128 x offsets followed by 128 y offsets.
    for (int64_t n = 0; n < radii; ++n) {
        const int64_t h = first + n * step;
        if (h <= 0) continue;
        int32_t* ox = offsets + n * 2 * kRingPoints;
        int32_t* oy = ox + kRingPoints;
        for (int32_t i = 0; i < kRingPoints; ++i) {
            ox[i] = static_cast<int32_t>((h * circle_cos_table[i]) >> 20);
            oy[i] = static_cast<int32_t>(-((h * circle_sin_table[i]) >> 20));
        }
    }

    // Starting best at 0 means that only a positive score can replace the input circle.
    int64_t best = 0;
    int32_t bestX = cx, bestY = cy, bestR = r;
    // K stops one step short of the largest table, so ring K + step always has a table. In the
    // example above, K runs 18..21 and reads tables 17..22.
    const int64_t lastK = int64_t{r} + above - step;  // exclusive
    // The centre grid uses the same step as the radii, so rangeX and rangeY are reached exactly
    // only when they are multiples of step.
    for (int64_t x = int64_t{cx} - rangeX; x <= int64_t{cx} + rangeX; x += step) {
        for (int64_t y = int64_t{cy} - rangeY; y <= int64_t{cy} + rangeY; y += step) {
            // K starts one step above the first table, so ring K - step also exists. When below =
            // above = 0, the loop is empty and the circle is kept.
            for (int64_t k = first + step; k < lastK; k += step) {
                if (k <= 0) continue;
                // (K - first) / step is exact, because K advances from first in whole steps.
                const int64_t ring = (k - first) / step;  // table of radius k
                int64_t sum = 0;
                int64_t count = 0;
                // The three rings are K - step, K and K + step, which tolerates an edge that is up
                // to a step wide.
                for (int64_t n = ring - 1; n <= ring + 1; ++n) {
                    const int32_t* ox = offsets + n * 2 * kRingPoints;
                    const int32_t* oy = ox + kRingPoints;
                    for (int32_t i = 0; i < kRingPoints; ++i) {
                        const int64_t px = x + ox[i];
                        const int64_t py = y + oy[i];
                        // Points off the map are skipped rather than clamped, so rings near the
                        // border gather fewer points.
                        if (px < 0 || px >= width || py < 0 || py >= height) continue;
                        const int32_t value = map[py * width + px];
                        // Only values strictly above threshold count. With threshold 1, a map
                        // value of 1 adds nothing.
                        if (value <= threshold) continue;
                        sum += value;
                        ++count;
                    }
                }
                // Multiplying by count favours rings that are both strong and well covered. For
                // example, ten points of 50 (score 5000) beat two points of 200 (score 800).
                const int64_t score = sum * count;
                // The comparison is strict, so on a tie the first candidate in x, y, K order is
                // kept.
                if (score > best) {
                    best = score;
                    bestX = static_cast<int32_t>(x);
                    bestY = static_cast<int32_t>(y);
                    bestR = static_cast<int32_t>(k);
                }
            }
        }
    }
    arena_free(context->arena, offsets);
    if (best > 0) {
        *centreX = bestX;
        *centreY = bestY;
        *radius = bestR;
    }
    // The score is 64-bit internally and saturates at INT32_MAX when returned.
    return static_cast<int32_t>(std::min<int64_t>(best, INT32_MAX));
}

// The magnitude map doubles as the voting mask and then as the input to the ring fit, so the steps
// that zero or smooth it must stay in this order.
int32_t refine_pupil_boundary(stage_context* context, const uint8_t* crop, int32_t width,
                              int32_t height, int32_t* centreX, int32_t* centreY, int32_t* radius,
                              int32_t minRadius, int32_t maxRadius, int32_t maxMiss) {
    if (crop == nullptr || centreX == nullptr || centreY == nullptr || radius == nullptr)
        return -99;
    const int32_t cx = *centreX, cy = *centreY;
    // A non-positive size does not fail here. It yields zero-length buffers and empty loops.
    if (cx <= 0 || cy <= 0 || *radius <= 0) return -99;

    Arena* arena = context->arena;
    const size_t size = width > 0 && height > 0 ? static_cast<size_t>(width) * height : 0;
    // There is one profile bin per distance 0..maxRadius, and at least one bin is allocated even
    // when maxRadius is negative.
    const int32_t bins = std::max(maxRadius + 1, 0);
    auto* magnitude = static_cast<int32_t*>(arena_calloc(arena, size, sizeof(int32_t)));
    auto* gx = static_cast<int32_t*>(arena_calloc(arena, size, sizeof(int32_t)));
    auto* gy = static_cast<int32_t*>(arena_calloc(arena, size, sizeof(int32_t)));
    auto* profile = static_cast<int32_t*>(
        arena_calloc(arena, static_cast<size_t>(std::max(bins, 1)), sizeof(int32_t)));
    // Frees the blocks in the reverse order of allocation. It is used on every path after the
    // allocations.
    auto release = [&] {
        arena_free(arena, profile);
        arena_free(arena, gy);
        arena_free(arena, gx);
        arena_free(arena, magnitude);
    };
    if (magnitude == nullptr || gx == nullptr || gy == nullptr || profile == nullptr) {
        release();
        return -100;
    }

    // The last three arguments are outputs: gradient magnitude and the x and y components, one
    // value per crop pixel.
    sobel_gradient_spaced(height, width, 2, 2 * width, crop, kGradientLimit, magnitude, gx, gy);
    normalise_gradient(magnitude, gx, gy, static_cast<int32_t>(size), kGradientThreshold, true);

    // Radial vote: only edges of a dark disc about the centre, within the radius range, count.
    const int32_t maxMissSquared = maxMiss * maxMiss;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // Pixels that do not vote are zeroed, so the map that goes on to smoothing holds only
            // supporting edges.
            const size_t i = static_cast<size_t>(y) * width + x;
            if (magnitude[i] == 0) continue;
            // The outermost pixel frame never votes.
            const bool inside = x >= 1 && x <= width - 2 && y >= 1 && y <= height - 2;
            if (inside) {
                const radial_measure m = measure_radial(x, y, cx, cy, gx[i], gy[i]);
                if (supports_pupil_refinement(m, minRadius, maxRadius, maxMissSquared)) {
                    // The vote is weighted by edge strength, not by a count.
                    profile[m.distance] += magnitude[i];
                    continue;
                }
            }
            magnitude[i] = 0;
        }
    }

    int32_t peakValue = 0, r = 0, hw = 0;
    // Radius r and half-width hw come from the profile. On a non-zero result, the circle is left
    // untouched.
    const int32_t peak = profile_peak(context, profile, bins, 3, &peakValue, &r, &hw);
    if (peak != 0) {
        release();
        return peak;
    }
    *radius = r;

    // Unsmoothed magnitudes still serve when the smoothing finds no room.
    (void)convolve_map(context, magnitude, width, height, smooth3_kernel, 3);

    // Keep the edge band [R - hw, R + hw] (hw <= R, so R - hw is never negative).
    const int64_t inner = int64_t{r - hw} * (r - hw);
    // The band test uses squared distances to avoid square roots. For example, R = 30 and hw = 4
    // keep pixels with d^2 from 676 to 1156.
    const int64_t outer = int64_t{r + hw} * (r + hw);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const int64_t dx = x - cx, dy = y - cy;
            const int64_t d2 = dx * dx + dy * dy;
            // The band is measured about the unrefined centre (cx, cy).
            if (magnitude[i] < kBandFloor || d2 < inner || d2 > outer) magnitude[i] = 0;
        }
    }

    // A fit that finds nothing (or has no room) leaves the circle at (cx, cy, R).
    (void)fit_circle_rings(context, magnitude, height, width, centreX, centreY, radius, hw / 2,
                           hw / 2, hw, hw, 1, 1, kRingPoints);

    // The fit's score is discarded: success is 0 whether or not the fit moved the circle. With R =
    // 30 and hw = 4, the fit tries centres within +-2 and radii 27..32.
    release();
    return 0;
}

}  // namespace voq3
