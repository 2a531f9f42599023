#include "CoarsePupil.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "LocalisationPrimitives.h"
#include "RadialProfile.h"

namespace voq3 {

void accumulate_centre_votes(int32_t rmin, int32_t rmax, int32_t* votes, int32_t n, int32_t* counts,
                             int32_t height, int32_t width, const int32_t* magnitude,
                             const int32_t* gx, const int32_t* gy, int32_t* slices,
                             int32_t* total) {
    for (int32_t r = rmin; r <= rmax; r += 2) {
        std::memset(votes, 0, static_cast<size_t>(n) * sizeof(int32_t));
        std::memset(counts, 0, static_cast<size_t>(n) * sizeof(int32_t));
        for (int32_t y = 1; y <= height - 2; ++y) {
            for (int32_t x = 1; x <= width - 2; ++x) {
                const int32_t i = y * width + x;
                const int32_t m = magnitude[i];
                if (m == 0) continue;
                const int32_t vx = x + ((r * gx[i]) >> 15);
                const int32_t vy = y + ((r * gy[i]) >> 15);
                if (vx < 0 || vx >= width || vy < 0 || vy >= height) continue;
                const int32_t v = vy * width + vx;
                votes[v] += m;
                counts[v] += 1;
            }
        }
        // votes x counts grows with the square of the agreeing boundary pixels, which favours
        // a long boundary arc over a few strong edges.
        int32_t* slice = slices + static_cast<size_t>((r - rmin) / 2) * static_cast<size_t>(n);
        for (int32_t i = 0; i < n; ++i) {
            if (votes[i] == 0) continue;
            const uint32_t v = static_cast<uint32_t>(votes[i]) * static_cast<uint32_t>(counts[i]);
            slice[i] = static_cast<int32_t>(v);
            total[i] = static_cast<int32_t>(static_cast<uint32_t>(total[i]) +
                                            v / static_cast<uint32_t>(r));
        }
    }
}

int32_t find_pupil_coarse(stage_context* context, uint8_t* small, int32_t width, int32_t height,
                          int32_t* centreX, int32_t* centreY, int32_t* radius,
                          int32_t subsampleFactor, int32_t rmin, int32_t rmax, int32_t radiusCap,
                          int32_t limit) {
    if (small == nullptr) return -99;
    int32_t rc = convolve_image(context, small, width, height, smooth3_kernel, 3);
    if (rc < 0) return rc;

    Arena* arena = context->arena;
    const int32_t n = width * height;
    const int32_t sliceCount = std::max(0, (rmax - rmin) / 2 + 1);
    const size_t planes = 6 + static_cast<size_t>(sliceCount);
    auto* block = static_cast<int32_t*>(
        arena_calloc(arena, planes * static_cast<size_t>(n), sizeof(int32_t)));
    if (block == nullptr) return -100;
    int32_t* gx = block;
    int32_t* gy = gx + n;
    int32_t* magnitude = gy + n;
    int32_t* votes = magnitude + n;
    int32_t* counts = votes + n;
    int32_t* slices = counts + n;
    int32_t* total = slices + static_cast<size_t>(sliceCount) * n;

    // Upper arcs (dark side below) are dropped: lashes and the upper lid's shadow look like them.
    sobel_gradient(height, width, small, limit, magnitude, gx, gy);
    normalise_gradient(magnitude, gx, gy, n, 1, true);
    accumulate_centre_votes(rmin, rmax, votes, n, counts, height, width, magnitude, gx, gy, slices,
                            total);
    rc = convolve_map(context, total, width, height, smooth5_kernel, 5);
    if (rc < 0) {
        arena_free(arena, block);
        return rc;
    }

    // The eye is usually near the middle of the image: weigh by city-block distance from it.
    const uint32_t middle = static_cast<uint32_t>((width + height) / 2);
    uint32_t best = 0;
    int32_t candX = 0;
    int32_t candY = 0;
    for (int32_t y = 4; y < height - 4; ++y) {
        for (int32_t x = 4; x < width - 4; ++x) {
            const int32_t i = y * width + x;
            const uint32_t weight = static_cast<uint32_t>(
                static_cast<int32_t>(middle) - std::abs(y - height / 2) - std::abs(x - width / 2));
            const uint32_t v = weight * static_cast<uint32_t>(total[i]) * 8u / middle;
            total[i] = static_cast<int32_t>(v);
            if (v >= best) {
                best = v;
                candX = x;
                candY = y;
            }
        }
    }

    int32_t cx = 0;
    int32_t cy = 0;
    int32_t cr = 0;
    int32_t score = 0;
    rc = refine_pupil_circle(context, gx, gy, magnitude, slices, width, height, candX, candY, rmin,
                             rmax, &cx, &cy, &cr, subsampleFactor, &score, radiusCap);
    if (rc < 0) {
        arena_free(arena, block);
        return rc;
    }
    if (score <= -(int32_t{1} << 30)) {
        *centreX = 0;
        *centreY = 0;
        *radius = 0;
        arena_free(arena, block);
        return -1;
    }
    *centreX = cx;
    *centreY = cy;
    *radius = cr;

    // The iris search reads only edges that fit a circle about the voted centre; passing pixels
    // are halved so that none of them can read 255.
    for (int32_t y = 1; y <= height - 2; ++y) {
        for (int32_t x = 1; x <= width - 2; ++x) {
            const int32_t i = y * width + x;
            if (magnitude[i] == 0 ||
                !supports_pupil_circle(measure_radial(x, y, candX, candY, gx[i], gy[i]))) {
                small[i] = 255;
            } else {
                small[i] = static_cast<uint8_t>(small[i] >> 1);
            }
        }
    }
    arena_free(arena, block);
    return 0;
}

}  // namespace voq3
