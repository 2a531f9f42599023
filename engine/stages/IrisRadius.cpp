#include "IrisRadius.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "LocalisationPrimitives.h"

namespace voq3 {

namespace {

// Profile products can pass 32 bits on a strongly textured limbus; hold them at the top.
int32_t saturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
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
        static_cast<int32_t*>(arena_calloc(arena, 3 * static_cast<size_t>(n), sizeof(int32_t)));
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
    int32_t* gx = planes;
    int32_t* gy = gx + n;
    int32_t* magnitude = gy + n;

    // Nothing inside the smallest iris radius can be the limbus; the pupil edge is strongest.
    sobel_gradient_masked(height, width, spacing, spacing * width, image, mask, limit, magnitude,
                          gx, gy, minRadius * minRadius, cx, cy, maskFactor);
    normalise_gradient(magnitude, gx, gy, n, 2, false);

    const int32_t maxMissSquared = maxMiss * maxMiss;
    for (int32_t y = spacing; y <= height - 1 - spacing; ++y) {
        for (int32_t x = spacing; x <= width - 1 - spacing; ++x) {
            const int32_t i = y * width + x;
            const int32_t m = magnitude[i];
            if (m == 0) continue;
            const radial_measure r = measure_radial(x, y, cx, cy, gx[i], gy[i]);
            if (!supports_iris_radius(r, minRadius, maxRadius, maxMissSquared)) {
                magnitude[i] = 0;
                continue;
            }
            sum[r.distance] += m;
            count[r.distance] += 1;
        }
    }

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
