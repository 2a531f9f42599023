#include "LocalisationPrimitives.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace voq3 {

const int32_t smooth3_kernel[9] = {75, 124, 75, 124, 204, 124, 75, 124, 75};

const int32_t smooth5_kernel[25] = {100, 106, 108, 106, 100,  //
                                    106, 113, 115, 113, 106,  //
                                    108, 115, 117, 115, 108,  //
                                    106, 113, 115, 113, 106,  //
                                    100, 106, 108, 106, 100};

namespace {

// v x 255 / e (truncated toward zero) for |v| <= 1020 x 255 and 10 <= e <= 255, by a
// multiplication: with M = floor(2^32 / e) + 1, |v| M / 2^32 exceeds |v| / e by less than
// 2^18 / 2^32, which cannot reach the next integer since e < 2^14.
struct scale_table {
    uint64_t reciprocal[256];
    constexpr scale_table() : reciprocal{} {
        for (uint32_t e = 1; e < 256; ++e) reciprocal[e] = (uint64_t{1} << 32) / e + 1;
    }
};
constexpr scale_table kScale;

inline int32_t scale_by_brightness(int32_t v, int32_t e) {
    const int64_t t = int64_t{v} * 255;
    const uint64_t q = (static_cast<uint64_t>(t < 0 ? -t : t) * kScale.reciprocal[e]) >> 32;
    return t < 0 ? -static_cast<int32_t>(q) : static_cast<int32_t>(q);
}

// (gx, gy) x 32768 / m, each truncated toward zero as int64 arithmetic cast to 32 bits gives it.
// The products are below 2^47, exact in a double, and a quotient that is not whole lies at least
// 1 / m from the nearest integer, far more than the double division's rounding, so truncating
// the double quotients (both in one vector division) is exact. A component larger than its
// magnitude (only in planes not made by the gradient functions) takes the integer division,
// whose wrap the double cannot give.
typedef double f64x2 __attribute__((vector_size(16)));

inline void unit_direction(int32_t* gx, int32_t* gy, int32_t m) {
    const int64_t sx = int64_t{*gx} * 32768;
    const int64_t sy = int64_t{*gy} * 32768;
    if (*gx > m || *gx < -m || *gy > m || *gy < -m) {
        *gx = static_cast<int32_t>(sx / m);
        *gy = static_cast<int32_t>(sy / m);
        return;
    }
    const f64x2 q =
        f64x2{static_cast<double>(sx), static_cast<double>(sy)} / static_cast<double>(m);
    *gx = static_cast<int32_t>(q[0]);
    *gy = static_cast<int32_t>(q[1]);
}

typedef uint8_t u8x8 __attribute__((vector_size(8)));
typedef int16_t i16x8 __attribute__((vector_size(16)));

inline i16x8 widen8(const uint8_t* p) {
    u8x8 bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return __builtin_convertvector(bytes, i16x8);
}

inline i16x8 max8(i16x8 a, i16x8 b) {
    return a > b ? a : b;
}

// A flat neighbourhood has no direction: its magnitude is 0 and the direction planes keep what
// they held, as they do for rejected pixels.
inline void store_gradient(size_t i, int32_t sx, int32_t sy, int32_t* magnitude, int32_t* gx,
                           int32_t* gy) {
    magnitude[i] = sx * sx + sy * sy;
    if (sx == 0 && sy == 0) return;
    gx[i] = sx;
    gy[i] = sy;
}

// Sum of a k x k kernel; 0 when the kernel cannot be used (null, even or non-positive size, or
// a zero sum, which would divide by zero).
int64_t kernel_sum(const int32_t* kernel, int32_t k) {
    if (kernel == nullptr || k < 1 || k % 2 == 0) return 0;
    int64_t sum = 0;
    for (int32_t i = 0; i < k * k; ++i) sum += kernel[i];
    return sum;
}

template <typename T>
int64_t weighted_sum(const T* source, int32_t width, int32_t x, int32_t y, const int32_t* kernel,
                     int32_t k) {
    const int32_t d = (k - 1) / 2;
    int64_t sum = 0;
    for (int32_t j = 0; j < k; ++j) {
        const T* row = source + static_cast<size_t>(y - d + j) * width + (x - d);
        for (int32_t i = 0; i < k; ++i) sum += int64_t{kernel[j * k + i]} * row[i];
    }
    return sum;
}

// The smoothing kernels are symmetric about both axes and both diagonals, so a 3 x 3 or 5 x 5
// weighted sum needs one product per distinct weight: the pixels sharing a weight are added
// first (the same integer sum in another order).
bool eightfold_symmetric(const int32_t* kernel, int32_t k) {
    if (k != 3 && k != 5) return false;
    for (int32_t j = 0; j < k; ++j) {
        for (int32_t i = 0; i < k; ++i) {
            const int32_t w = kernel[j * k + i];
            if (w != kernel[i * k + j] || w != kernel[(k - 1 - j) * k + i] ||
                w != kernel[j * k + (k - 1 - i)]) {
                return false;
            }
        }
    }
    return true;
}

template <typename T>
int64_t symmetric_sum3(const T* p, int32_t width, const int32_t* kernel) {
    const T* up = p - width;
    const T* down = p + width;
    const int64_t corners = int64_t{up[-1]} + up[1] + down[-1] + down[1];
    const int64_t sides = int64_t{up[0]} + down[0] + p[-1] + p[1];
    return kernel[0] * corners + kernel[1] * sides + int64_t{kernel[4]} * p[0];
}

template <typename T>
int64_t symmetric_sum5(const T* p, int32_t width, const int32_t* kernel) {
    // For each row: the pixels 2 apart from the centre column, 1 apart, and on it.
    int64_t a0[5], a1[5], a2[5];
    for (int32_t j = 0; j < 5; ++j) {
        const T* row = p + (j - 2) * static_cast<ptrdiff_t>(width);
        a0[j] = int64_t{row[-2]} + row[2];
        a1[j] = int64_t{row[-1]} + row[1];
        a2[j] = row[0];
    }
    // Distinct weights: (0,0), (0,1), (0,2), (1,1), (1,2), (2,2) of the kernel.
    return kernel[0] * (a0[0] + a0[4]) + kernel[1] * (a1[0] + a1[4] + a0[1] + a0[3]) +
           kernel[2] * (a2[0] + a2[4] + a0[2]) + kernel[6] * (a1[1] + a1[3]) +
           kernel[7] * (a2[1] + a2[3] + a1[2]) + kernel[12] * a2[2];
}

template <typename T>
int64_t kernel_weighted_sum(const T* source, int32_t width, int32_t x, int32_t y,
                            const int32_t* kernel, int32_t k, bool symmetric) {
    if (symmetric) {
        const T* p = source + static_cast<size_t>(y) * width + x;
        return k == 3 ? symmetric_sum3(p, width, kernel) : symmetric_sum5(p, width, kernel);
    }
    return weighted_sum(source, width, x, y, kernel, k);
}

// sum / divisor truncated toward zero. Below 2^53 both are exact doubles, and a quotient that is
// not whole lies at least 1 / |divisor| from the nearest integer, more than the double division's
// rounding, so truncating the double quotient is exact; larger sums take the integer division.
inline int64_t truncated_mean(int64_t sum, int64_t divisor) {
    constexpr int64_t kExact = int64_t{1} << 53;
    if (sum >= kExact || sum <= -kExact || divisor >= kExact || divisor <= -kExact) {
        return sum / divisor;
    }
    return static_cast<int64_t>(static_cast<double>(sum) / static_cast<double>(divisor));
}

}  // namespace

void sobel_gradient(int32_t height, int32_t width, const uint8_t* image, int32_t limit,
                    int32_t* magnitude, int32_t* gx, int32_t* gy) {
    if (image == nullptr || magnitude == nullptr || gx == nullptr || gy == nullptr) return;
    for (int32_t y = 1; y <= height - 2; ++y) {
        int32_t x = 1;
        // Eight pixels at a time: the brightest neighbour and both Sobel sums (at most 1020 in
        // size) in 16-bit lanes, then the scaling and the stores pixel by pixel.
        for (; x + 8 <= width - 1; x += 8) {
            const uint8_t* p = image + static_cast<size_t>(y) * width + x;
            const i16x8 tl = widen8(p - width - 1), t = widen8(p - width),
                        tr = widen8(p - width + 1);
            const i16x8 l = widen8(p - 1), r = widen8(p + 1);
            const i16x8 bl = widen8(p + width - 1), b = widen8(p + width),
                        br = widen8(p + width + 1);
            const i16x8 e = max8(max8(max8(tl, t), max8(tr, l)), max8(max8(r, bl), max8(b, br)));
            const i16x8 vx = 2 * (l - r) + tl + bl - tr - br;
            const i16x8 vy = 2 * (t - b) + tl + tr - bl - br;
            for (int32_t lane = 0; lane < 8; ++lane) {
                const size_t i = static_cast<size_t>(y) * width + x + lane;
                if (e[lane] < 10 || e[lane] > limit) {
                    magnitude[i] = 0;
                    continue;
                }
                store_gradient(i, scale_by_brightness(vx[lane], e[lane]),
                               scale_by_brightness(vy[lane], e[lane]), magnitude, gx, gy);
            }
        }
        for (; x <= width - 2; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const uint8_t* p = image + i;
            const int32_t e = std::max({p[-width - 1], p[-width], p[-width + 1], p[-1], p[1],
                                        p[width - 1], p[width], p[width + 1]});
            if (e < 10 || e > limit) {
                magnitude[i] = 0;
                continue;
            }
            int32_t sx, sy;
            sobel_at(p, 1, width, &sx, &sy);
            sx = scale_by_brightness(sx, e);
            sy = scale_by_brightness(sy, e);
            store_gradient(i, sx, sy, magnitude, gx, gy);
        }
    }
}

void sobel_gradient_spaced(int32_t height, int32_t width, int32_t spacing, int32_t rowSpacing,
                           const uint8_t* image, int32_t limit, int32_t* magnitude, int32_t* gx,
                           int32_t* gy) {
    (void)rowSpacing;  // always spacing x width; recomputed so a stale value cannot read outside
    if (image == nullptr || magnitude == nullptr || gx == nullptr || gy == nullptr) return;
    if (spacing < 1) return;
    const int32_t rowStep = spacing * width;
    for (int32_t y = spacing; y <= height - 1 - spacing; ++y) {
        for (int32_t x = spacing; x <= width - 1 - spacing; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const uint8_t* p = image + i;
            const int32_t e = diagonal_max(p, spacing, rowStep);
            if (e < 10 || e >= limit) {
                magnitude[i] = 0;
                continue;
            }
            int32_t sx, sy;
            sobel_at(p, 1, width, &sx, &sy);
            // The Sobel neighbours are not bounded by e, so a component can reach 1020 x 255 / 10;
            // its square sum still fits 31 bits.
            sx = scale_by_brightness(sx, e);
            sy = scale_by_brightness(sy, e);
            store_gradient(i, sx, sy, magnitude, gx, gy);
        }
    }
}

void sobel_gradient_masked(int32_t height, int32_t width, int32_t spacing, int32_t rowSpacing,
                           const uint8_t* image, const uint8_t* mask, int32_t limit,
                           int32_t* magnitude, int32_t* gx, int32_t* gy,
                           int32_t exclusionRadiusSquared, int32_t centreX, int32_t centreY,
                           int32_t maskFactor) {
    (void)rowSpacing;  // always spacing x width; recomputed so a stale value cannot read outside
    if (image == nullptr || magnitude == nullptr || gx == nullptr || gy == nullptr) return;
    if (spacing < 1) return;
    // A mask without a usable cell size cannot be indexed; the pixels are then judged unmasked.
    const bool useMask = mask != nullptr && maskFactor >= 1;
    const int32_t maskWidth = useMask ? width / maskFactor : 0;
    const int32_t rowStep = spacing * width;
    for (int32_t y = spacing; y <= height - 1 - spacing; ++y) {
        for (int32_t x = spacing; x <= width - 1 - spacing; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            if (useMask &&
                mask[static_cast<size_t>(y / maskFactor) * maskWidth + x / maskFactor] == 255) {
                magnitude[i] = 0;
                continue;
            }
            const uint8_t* p = image + i;
            if (diagonal_max(p, spacing, rowStep) > limit) continue;
            const int32_t dx = x - centreX;
            const int32_t dy = y - centreY;
            if (int64_t{dx} * dx + int64_t{dy} * dy < exclusionRadiusSquared) {
                magnitude[i] = 0;
                continue;
            }
            int32_t sx, sy;
            sobel_at(p, spacing, rowStep, &sx, &sy);
            store_gradient(i, sx, sy, magnitude, gx, gy);
        }
    }
}

void normalise_gradient(int32_t* magnitude, int32_t* gx, int32_t* gy, int32_t count,
                        int32_t threshold, bool suppressDown) {
    if (magnitude == nullptr || gx == nullptr || gy == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t squared = magnitude[i];
        if (squared <= threshold) {
            magnitude[i] = 0;
            continue;
        }
        // 64-bit: a spaced-gradient component squared and quadrupled can pass 2^31.
        if (suppressDown && gy[i] > 0 && 4 * int64_t{gx[i]} * gx[i] < squared) {
            magnitude[i] = 0;
            continue;
        }
        // A negative squared magnitude (only below a negative threshold) has no root; nor
        // has 0 a direction.
        const int32_t m = squared > 0 ? rounded_magnitude(static_cast<uint32_t>(squared)) : 0;
        if (m == 0) {
            magnitude[i] = 0;
            continue;
        }
        unit_direction(&gx[i], &gy[i], m);
        magnitude[i] = m;
    }
}

int32_t convolve_image(stage_context* context, uint8_t* image, int32_t width, int32_t height,
                       const int32_t* kernel, int32_t k) {
    if (image == nullptr) return -99;
    const int64_t sum = kernel_sum(kernel, k);
    if (sum == 0) return -99;
    if (width <= 0 || height <= 0) return 0;
    const size_t size = static_cast<size_t>(width) * height;
    auto* copy = static_cast<uint8_t*>(arena_alloc(context->arena, size));
    if (copy == nullptr) return -100;
    std::memcpy(copy, image, size);
    const int32_t d = (k - 1) / 2;
    const bool symmetric = eightfold_symmetric(kernel, k);
    for (int32_t y = d; y < height - d; ++y) {
        for (int32_t x = d; x < width - d; ++x) {
            image[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(
                truncated_mean(kernel_weighted_sum(copy, width, x, y, kernel, k, symmetric), sum));
        }
    }
    arena_free(context->arena, copy);
    return 0;
}

int32_t convolve_map(stage_context* context, int32_t* map, int32_t width, int32_t height,
                     const int32_t* kernel, int32_t k) {
    if (map == nullptr) return -99;
    const int64_t sum = kernel_sum(kernel, k);
    if (sum == 0) return -99;
    if (width <= 0 || height <= 0) return 0;
    const size_t size = static_cast<size_t>(width) * height;
    auto* copy = static_cast<int32_t*>(arena_alloc(context->arena, size * sizeof(int32_t)));
    if (copy == nullptr) return -100;
    std::memcpy(copy, map, size * sizeof(int32_t));
    const int32_t d = (k - 1) / 2;
    const bool symmetric = eightfold_symmetric(kernel, k);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            int32_t value = 0;
            if (x >= d && x < width - d && y >= d && y < height - d) {
                // 64-bit sum: large maps times kernel weights pass 2^31 well before the mean does.
                const int64_t mean = truncated_mean(
                    kernel_weighted_sum(copy, width, x, y, kernel, k, symmetric), sum);
                value = mean >= 1 ? static_cast<int32_t>(mean) : 0;
            }
            map[static_cast<size_t>(y) * width + x] = value;
        }
    }
    arena_free(context->arena, copy);
    return 0;
}

int32_t smooth_profile(stage_context* context, int32_t* profile, int32_t count,
                       int32_t halfWindow) {
    if (profile == nullptr || count <= 0) return 0;
    // A negative half-window would leave every window empty; it means no smoothing beyond the
    // floor of 1.
    const int32_t a = std::max(halfWindow, 0);
    auto* copy = static_cast<int32_t*>(
        arena_alloc(context->arena, static_cast<size_t>(count) * sizeof(int32_t)));
    if (copy == nullptr) return -100;
    std::memcpy(copy, profile, static_cast<size_t>(count) * sizeof(int32_t));
    // Running window sum; 64-bit so long profiles of large values cannot overflow.
    int64_t sum = 0;
    int32_t lo = 0, hi = -1;  // current window [lo, hi]
    for (int32_t i = 0; i < count; ++i) {
        const int32_t first = std::max(0, i - a);
        const int32_t last = static_cast<int32_t>(std::min<int64_t>(count - 1, int64_t{i} + a));
        while (hi < last) sum += copy[++hi];
        while (lo < first) sum -= copy[lo++];
        const int64_t mean = sum / (last - first + 1);
        profile[i] = mean < 1 ? 1 : static_cast<int32_t>(mean);
    }
    arena_free(context->arena, copy);
    return 0;
}

int32_t profile_peak(stage_context* context, int32_t* profile, int32_t count, int32_t halfWindow,
                     int32_t* peakValue, int32_t* peakIndex, int32_t* halfWidth) {
    const int32_t result = smooth_profile(context, profile, count, halfWindow);
    if (result != 0) return result;
    int32_t p = 0;
    int32_t best = 0;
    int64_t total = 0;
    if (profile != nullptr && count > 0) {
        best = profile[0];
        for (int32_t i = 0; i < count; ++i) {
            total += profile[i];
            if (profile[i] > best) {
                best = profile[i];
                p = i;
            }
        }
    }
    int32_t hw = std::min(p, count - p);
    int64_t acc = 0;
    for (int32_t j = 1; j < hw; ++j) {
        acc += int64_t{profile[p - j]} + profile[p + j];
        if (acc > (3 * total) / 4 || profile[p + j] < (best >> 3) || profile[p - j] < (best >> 3)) {
            hw = j;
            break;
        }
    }
    if (peakValue != nullptr) *peakValue = best;
    if (peakIndex != nullptr) *peakIndex = p;
    if (halfWidth != nullptr) *halfWidth = std::max(hw, 0);
    return 0;
}

int32_t pupil_radial_tolerance(const radial_measure& m) {
    return -m.dy > 2 * std::abs(m.dx) ? m.distanceSquared / 16 : m.distanceSquared / 9;
}

bool supports_pupil_circle(const radial_measure& m) {
    return m.miss <= pupil_radial_tolerance(m);
}

bool supports_pupil_refinement(const radial_measure& m, int32_t minRadius, int32_t maxRadius,
                               int32_t maxMissSquared) {
    return supports_pupil_circle(m) && m.miss <= maxMissSquared && m.distance >= minRadius &&
           m.distance <= maxRadius;
}

int32_t iris_radial_tolerance(const radial_measure& m) {
    const int32_t ax = std::abs(m.dx);
    const int32_t ay = std::abs(m.dy);
    if (ay > 2 * ax) return -1;
    if (ay > ax) return m.distanceSquared / 16;
    if (ax < 2 * ay) return m.distanceSquared / 9;
    return m.distanceSquared / 4;
}

bool supports_iris_radius(const radial_measure& m, int32_t minRadius, int32_t maxRadius,
                          int32_t maxMissSquared) {
    const int32_t tolerance = iris_radial_tolerance(m);
    if (tolerance < 0) return false;
    if (m.distanceSquared < minRadius * minRadius || m.distanceSquared > maxRadius * maxRadius) {
        return false;
    }
    return m.miss < tolerance && m.miss < maxMissSquared;
}

}  // namespace voq3
