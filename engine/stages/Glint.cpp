/*
 * Finds the strongest small saturated spot in an eye image and measures how sharp the pupil's edge
 * is. find_glint scans a grid of every fourth pixel. Each steep edge beside saturation votes for a
 * saturated grid point up its gradient, and the point with the most accumulated votes is kept,
 * using an eight-row ring of vote cells. measure_pupil_edge_sharpness samples a polar strip around
 * the pupil centre with sample_polar_strip and passes it to strip_edge_sharpness, which compares
 * the steepest two-sample rise in each window with the rise over eight samples. Both take scratch
 * memory from the context's arena and free it before returning.
 */
#include "Glint.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "Stages.h"

namespace voq3 {

const std::array<int32_t, 128> sin127_table = {
    0,   3,   6,   9,   12,  15,  19,  22,  25,  28,  31,  34,  37,  40,  43,  46,  49,  51,  54,
    57,  60,  63,  65,  68,  71,  73,  76,  78,  81,  83,  85,  88,  90,  92,  94,  96,  98,  100,
    102, 104, 106, 107, 109, 111, 112, 113, 115, 116, 117, 118, 120, 121, 122, 122, 123, 124, 125,
    125, 126, 126, 126, 127, 127, 127, 127, 127, 127, 127, 126, 126, 126, 125, 125, 124, 123, 122,
    122, 121, 120, 118, 117, 116, 115, 113, 112, 111, 109, 107, 106, 104, 102, 100, 98,  96,  94,
    92,  90,  88,  85,  83,  81,  78,  76,  73,  71,  68,  65,  63,  60,  57,  54,  51,  49,  46,
    43,  40,  37,  34,  31,  28,  25,  22,  19,  15,  12,  9,   6,   3};

namespace {

constexpr int32_t kAllocationFailed = -101;
constexpr int32_t kSaturated = 252;
constexpr int32_t kGridStep = 4;
constexpr int32_t kGridMargin = 23;  // grid points; keeps the 20-pixel corners inside the image
constexpr int32_t kRingRows = 8;

// Sharpness strip: 270 degrees of angles, leaving out the quarter that faces the glint.
constexpr int32_t kStripAngles = 192;
constexpr int32_t kStripRadii = 32;
constexpr int32_t kStripInnerOffset = 15;  // radii pupilRadius - 15 .. pupilRadius + 16
constexpr int32_t kWindows = 32;
constexpr int32_t kMinEdgeWindows = 31;
constexpr int32_t kMinWideRise = 5;

}  // namespace

int32_t find_glint(stage_context* context, const uint8_t* image, int32_t width, int32_t height,
                   int32_t stride, glint_record* glint) {
    // Grid point (gx, gy) is pixel (4 gx, 4 gy), read through stride, so every grid coordinate
    // below, including those stored in the record, is in grid units.
    const int32_t gw = width / kGridStep;
    const int32_t gh = height / kGridStep;
    const size_t ringWidth = gw > 0 ? static_cast<size_t>(gw) : 0;
    // Votes for grid row ty go to ring row ty % 8, and calloc starts every cell at 0; a vote lands
    // at most two rows from the scanned row, which is why eight rows are enough.
    auto* ring =
        static_cast<int32_t*>(arena_calloc(context->arena, kRingRows * ringWidth, sizeof(int32_t)));
    if (ring == nullptr) return kAllocationFailed;

    const auto pixel = [&](int32_t gy, int32_t gx) -> int32_t {
        return image[static_cast<ptrdiff_t>(gy) * kGridStep * stride + gx * kGridStep];
    };
    for (int32_t gy = kGridMargin; gy <= gh - 1 - kGridMargin; ++gy) {
        for (int32_t gx = kGridMargin; gx <= gw - 1 - kGridMargin; ++gx) {
            const int32_t left = pixel(gy, gx - 1);
            const int32_t right = pixel(gy, gx + 1);
            const int32_t up = pixel(gy - 1, gx);
            const int32_t down = pixel(gy + 1, gx);
            // Only a point with a saturated neighbour (252 or more) one grid step away can vote.
            if (std::max({left, right, up, down}) < kSaturated) continue;
            // A glint is a small spot: saturation 20 pixels off in both directions is a larger
            // bright area, not a reflection.
            const int32_t corner = std::max({pixel(gy - 5, gx - 5), pixel(gy - 5, gx + 5),
                                             pixel(gy + 5, gx - 5), pixel(gy + 5, gx + 5)});
            if (corner >= kSaturated) continue;
            const int32_t dh = right - left;
            const int32_t dv = down - up;
            const int32_t m = dh * dh + dv * dv;
            // The gradient across the point must be longer than 80, since 80^2 = 6400.
            if (m <= 6400) continue;
            const int32_t q = static_cast<int32_t>(int_sqrt(static_cast<uint32_t>(m)));
            int32_t weight = m;
            // Points within 50 grid points (200 pixels) of the grid's centre in both directions
            // cast four times the weight.
            if (std::abs(gy - gh / 2) < 50 && std::abs(gx - gw / 2) < 50) weight *= 4;
            // The vote goes n grid points along the gradient, towards the brighter side, each step
            // truncated towards zero; two steps are tried first and then one, and only a saturated
            // target takes the vote.
            for (int32_t n = 2; n >= 1; --n) {
                const int32_t tx = gx + n * dh / q;
                const int32_t ty = gy + n * dv / q;
                if (pixel(ty, tx) < kSaturated) continue;
                int32_t& cell =
                    ring[static_cast<size_t>(ty % kRingRows) * ringWidth + static_cast<size_t>(tx)];
                cell += weight;
                // A cell replaces the record only when it is strictly above the current strength,
                // so the caller's starting strength is the floor a glint must pass, and on a tie
                // the earlier point stays.
                if (cell > glint->strength) *glint = glint_record{tx, ty, n, cell};
                break;
            }
        }
        // Row gy - 2 has had every vote it can get; its ring row serves row gy + 6 next.
        std::fill_n(ring + static_cast<size_t>((gy - 2) % kRingRows) * ringWidth, ringWidth, 0);
    }
    arena_free(context->arena, ring);
    return 0;
}

void sample_polar_strip(const uint8_t* image, int32_t width, int32_t height, int32_t centreX,
                        int32_t centreY, int32_t firstRadius, int32_t lastRadius,
                        int32_t firstAngle, int32_t lastAngle, int32_t angleStep, uint8_t* strip) {
    // Angles are in sin8 units of 256 a turn, so one step is 1.40625 degrees; c r / 127 is r times
    // the cosine, truncated towards zero. Example: a = 64 gives c = 0 and s = 127, so samples run
    // straight down the rows from the centre.
    for (int32_t a = firstAngle; a <= lastAngle; a += angleStep) {
        const int32_t c = cos8(a);
        const int32_t s = sin8(a);
        for (int32_t r = firstRadius; r <= lastRadius; ++r) {
            // The image is read with rows width bytes apart, and x and y are clamped separately.
            const int32_t x = std::clamp(centreX + c * r / 127, 0, width - 1);
            const int32_t y = std::clamp(centreY + s * r / 127, 0, height - 1);
            *strip++ = image[static_cast<ptrdiff_t>(y) * width + x];
        }
    }
}

int32_t strip_edge_sharpness(const uint8_t* strip, int32_t stripStride, int32_t profileLength) {
    int32_t count = 0;
    int32_t sumWide = 0;
    int32_t sumLocal = 0;
    // In each window the best edge is the position with the largest two-sample rise w[j+1] -
    // w[j-1] among those whose eight-sample rise w[j+4] - w[j-4] is at least 5; the reads span
    // w[0] to w[profileLength + 2].
    for (int32_t k = 0; k < kWindows; ++k) {
        const uint8_t* w = strip + static_cast<ptrdiff_t>(k) * stripStride;
        int32_t bestLocal = 0;
        int32_t bestWide = 0;
        for (int32_t j = 4; j <= profileLength - 2; ++j) {
            const int32_t wide = w[j + 4] - w[j - 4];
            if (wide < kMinWideRise) continue;
            const int32_t local = w[j + 1] - w[j - 1];
            if (local > bestLocal) {
                bestLocal = local;
                bestWide = wide;
            }
        }
        // bestWide stays 0 unless some qualifying position has a local rise above 0, and only such
        // windows count.
        if (bestWide > 0) {
            ++count;
            sumWide += bestWide;
            sumLocal += bestLocal;
        }
    }
    // The result is the summed local rise as a percentage of the summed wide rise. Example: 32
    // windows with local 12 and wide 40 give 384 x 100 / 1280 = 30; if only 30 windows have an
    // edge, the result is 0.
    return count >= kMinEdgeWindows ? sumLocal * 100 / sumWide : 0;
}

int32_t measure_pupil_edge_sharpness(stage_context* context, const uint8_t* image, int32_t width,
                                     int32_t height, int32_t pupilX, int32_t pupilY,
                                     int32_t pupilRadius, int32_t angle, int32_t* sharpness,
                                     int32_t stripStride, int32_t profileLength) {
    *sharpness = 0;
    // The windows may reach past the sampled strip for other strides; they read zeros there.
    const int64_t windowsEnd =
        int64_t{kWindows - 1} * std::max(stripStride, 0) + std::max(profileLength, 0) + 3;
    // The sampled strip takes 192 angles x 32 radii = 6144 bytes; when the windows reach further,
    // the buffer is enlarged and calloc's zeros fill the excess.
    const size_t size =
        static_cast<size_t>(std::max<int64_t>(int64_t{kStripAngles} * kStripRadii, windowsEnd));
    auto* strip = static_cast<uint8_t*>(arena_calloc(context->arena, size, 1));
    if (strip == nullptr) return kAllocationFailed;
    // Angles run from angle - 96 to angle + 95 and radii from pupilRadius - 15 to pupilRadius +
    // 16, 32 bytes per angle. With stripStride 32, window k is therefore the radial profile at
    // angle - 96 + k.
    sample_polar_strip(image, width, height, pupilX, pupilY, pupilRadius - kStripInnerOffset,
                       pupilRadius - kStripInnerOffset + kStripRadii - 1, angle - kStripAngles / 2,
                       angle + kStripAngles / 2 - 1, 1, strip);
    *sharpness = strip_edge_sharpness(strip, std::max(stripStride, 0), std::max(profileLength, 0));
    arena_free(context->arena, strip);
    return 0;
}

}  // namespace voq3
