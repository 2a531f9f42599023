#include "IrisRadius.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "LocalisationPrimitives.h"

namespace voq3 {

namespace {

// Profile products can pass 32 bits on a strongly textured limbus; hold them at the top.
int32_t saturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// The gradient, its normalisation and the radial vote of find_iris_radius in one pass over just
// the pixels that can vote: those in the left and right sectors and inside the searched radius
// range. Each pixel gets exactly what sobel_gradient_masked and normalise_gradient (threshold 2)
// would give it, and votes as the separate passes would.
void vote_iris_profile(const uint8_t* image, const uint8_t* mask, int32_t maskFactor, int32_t width,
                       int32_t height, int32_t spacing, int32_t cx, int32_t cy, int32_t minRadius,
                       int32_t maxRadius, int32_t maxMissSquared, int32_t limit, int32_t* sum,
                       int32_t* count) {
    const bool useMask = mask != nullptr && maskFactor >= 1;
    const int32_t maskWidth = useMask ? width / maskFactor : 0;
    const int32_t rowStep = spacing * width;
    const int64_t exclusion = int64_t{minRadius} * minRadius;
    const int64_t outer = int64_t{maxRadius} * maxRadius;
    for (int32_t y = spacing; y <= height - 1 - spacing; ++y) {
        const int32_t dy = y - cy;
        if (int64_t{dy} * dy > outer) continue;
        const uint8_t* maskRow =
            useMask ? mask + static_cast<size_t>(y / maskFactor) * maskWidth : nullptr;
        // Only columns with 2 |dx| >= |dy| and dx^2 <= maxRadius^2 - dy^2 (a superset of them: the
        // tests below stay exact) can vote: one span left and one right of the centre.
        const int32_t ady = std::abs(dy);
        const auto reach =
            static_cast<int32_t>(std::sqrt(static_cast<double>(outer - int64_t{dy} * dy))) + 1;
        const int32_t near = (ady + 1) / 2;
        const int32_t first = spacing;
        const int32_t last = width - 1 - spacing;
        const int32_t leftFrom = std::max(first, cx - reach);
        const int32_t leftTo = std::min(last, cx - near);
        const int32_t rightFrom = std::max({first, cx + near, leftTo + 1});
        const int32_t rightTo = std::min(last, cx + reach);
        for (const auto& [from, to] :
             {std::pair{leftFrom, leftTo}, std::pair{rightFrom, rightTo}}) {
            int32_t maskX = useMask ? from / maskFactor : 0;
            int32_t maskStep = useMask ? from % maskFactor : 0;
            for (int32_t x = from; x <= to; ++x, ++maskStep) {
                if (maskStep == maskFactor) {
                    maskStep = 0;
                    ++maskX;
                }
                const int32_t dx = x - cx;
                // Outside the sectors or the radius range nothing votes, whatever its gradient.
                if (ady > 2 * std::abs(dx)) continue;
                const int64_t o = int64_t{dx} * dx + int64_t{dy} * dy;
                if (o < exclusion || o > outer) continue;
                if (useMask && maskRow[maskX] == 255) continue;
                const uint8_t* p = image + static_cast<size_t>(y) * width + x;
                if (diagonal_max(p, spacing, rowStep) > limit) continue;
                int32_t sx, sy;
                sobel_at(p, spacing, rowStep, &sx, &sy);
                const int32_t squared = sx * sx + sy * sy;
                if (squared <= 2) continue;
                const int32_t m = rounded_magnitude(static_cast<uint32_t>(squared));
                // |s| <= 1020, so s x 32768 fits 32 bits.
                const int32_t ux = sx * 32768 / m;
                const int32_t uy = sy * 32768 / m;
                const radial_measure measure = measure_radial(x, y, cx, cy, ux, uy);
                if (!supports_iris_radius(measure, minRadius, maxRadius, maxMissSquared)) continue;
                sum[measure.distance] += m;
                count[measure.distance] += 1;
            }
        }
    }
}

}  // namespace

void weigh_iris_profile(int32_t* sum, const int32_t* count, int32_t minRadius, int32_t maxRadius) {
    // Strength times number of supporting pixels.
    for (int32_t r = std::max(minRadius, 0); r <= maxRadius; ++r) {
        sum[r] = saturate(int64_t{sum[r]} * count[r]);
    }
    // Irises are about twice the smallest radius searched; damp radii far from that.
    const int32_t near = minRadius / 2;
    for (int32_t r = 1; r <= maxRadius; ++r) {
        const int32_t off = std::abs(2 * minRadius - r);
        if (off > near && off > 0) sum[r] = saturate(int64_t{sum[r]} * near / off);
    }
}

int32_t find_iris_radius(stage_context* context, const uint8_t* image, const uint8_t* mask,
                         int32_t maskFactor, int32_t width, int32_t height, int32_t spacing,
                         int32_t* centreX, int32_t* centreY, int32_t* radius, int32_t minRadius,
                         int32_t maxRadius, int32_t maxMiss, int32_t limit) {
    if (image == nullptr || spacing < 1 || spacing > 8 || *centreX <= 0 || *centreY <= 0 ||
        *radius <= 0 || maxRadius < 0 || width < 1 || height < 1) {
        return -99;
    }
    const int32_t cx = *centreX;
    const int32_t cy = *centreY;
    Arena* arena = context->arena;
    const int32_t n = width * height;
    const int32_t bins = maxRadius + 1;
    auto* planes =
        static_cast<int32_t*>(arena_alloc(arena, 3 * static_cast<size_t>(n) * sizeof(int32_t)));
    auto* sum = static_cast<int32_t*>(arena_calloc(arena, bins, sizeof(int32_t)));
    auto* count = static_cast<int32_t*>(arena_calloc(arena, bins, sizeof(int32_t)));
    auto release = [&] {
        arena_free(arena, count);
        arena_free(arena, sum);
        arena_free(arena, planes);
    };
    if (planes == nullptr || sum == nullptr || count == nullptr) {
        release();
        return -100;
    }
    // The planes of the separate gradient passes are taken (the stage needs that room, as before)
    // but not used: the vote reads the image directly.
    vote_iris_profile(image, mask, maskFactor, width, height, spacing, cx, cy, minRadius, maxRadius,
                      maxMiss * maxMiss, limit, sum, count);

    weigh_iris_profile(sum, count, minRadius, maxRadius);

    int32_t peakValue = 0;
    int32_t peakIndex = 0;
    int32_t halfWidth = 0;
    const int32_t rc = profile_peak(context, sum, bins, 10, &peakValue, &peakIndex, &halfWidth);
    release();
    if (rc < 0) return rc;
    *radius = peakIndex;
    return 0;
}

}  // namespace voq3
