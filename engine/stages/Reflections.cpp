#include "Reflections.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace voq3 {

namespace {

constexpr int32_t kSpotReach = 10;  // pixels compared in each direction
constexpr int32_t kSpotBudget = 100;
constexpr int32_t kLowestSpotLevel = 119;

// Eight pixels in 16-bit lanes (GCC vector extensions: SSE2 on x86-64, plain code elsewhere).
typedef uint8_t u8x8 __attribute__((vector_size(8)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));
typedef int16_t i16x8 __attribute__((vector_size(16)));

inline u16x8 load_widened(const uint8_t* p) {
    u8x8 bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return __builtin_convertvector(bytes, u16x8);
}

// The spot response of a pixel that is at least as bright as each of its four directional
// stretches (d holds 10 A less each stretch's sum).
inline int32_t spot_response(const int32_t d[4]) {
    const int32_t m = (d[0] + d[1] + d[2] + d[3]) / 10;
    int32_t v = 0;
    for (int32_t dir = 0; dir < 4; ++dir) v += std::abs(d[dir] - m);
    return std::clamp(m - v / 10, 0, 255);
}

// Mean of the darkest pixel of each direction (the pixel itself and its 9 nearest).
inline int32_t spot_fill(const uint8_t* p, const int32_t steps[4]) {
    int32_t minima = 0;
    for (int32_t dir = 0; dir < 4; ++dir) {
        int32_t low = p[0];
        for (int32_t k = 1; k < kSpotReach; ++k) low = std::min<int32_t>(low, p[k * steps[dir]]);
        minima += low;
    }
    return minima >> 2;
}

}  // namespace

int32_t suppress_reflections(stage_context* context, uint8_t* image, int32_t width,
                             int32_t height) {
    if (image == nullptr) return -99;
    const size_t size = width > 0 && height > 0 ? static_cast<size_t>(width) * height : 0;
    auto* response = static_cast<uint8_t*>(arena_calloc(context->arena, size, 1));
    auto* fill = static_cast<uint8_t*>(arena_calloc(context->arena, size, 1));
    if (response == nullptr || fill == nullptr) {
        arena_free(context->arena, response);
        arena_free(context->arena, fill);
        return -100;
    }
    int32_t counts[256] = {};
    const int32_t steps[4] = {-1, 1, -width, width};  // left, right, up, down

    // Eight pixels at a time gather their four stretch sums (at most 2550) in 16-bit lanes, and
    // their fill values when any of them is brighter than all four stretches.
    for (int32_t y = kSpotReach; y <= height - 1 - kSpotReach; ++y) {
        int32_t x = kSpotReach;
        for (; x + 8 <= width - kSpotReach; x += 8) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const uint8_t* p = image + i;
            u16x8 sums[4] = {};
            for (int32_t k = 1; k <= kSpotReach; ++k) {
                for (int32_t dir = 0; dir < 4; ++dir) sums[dir] += load_widened(p + k * steps[dir]);
            }
            const u16x8 a = load_widened(p);
            const i16x8 ten = {10, 10, 10, 10, 10, 10, 10, 10};
            i16x8 d[4];
            i16x8 brighter = ~i16x8{};
            for (int32_t dir = 0; dir < 4; ++dir) {
                d[dir] = ten * __builtin_convertvector(a, i16x8) -
                         __builtin_convertvector(sums[dir], i16x8);
                brighter &= d[dir] >= 0;
            }
            if ((brighter[0] | brighter[1] | brighter[2] | brighter[3] | brighter[4] | brighter[5] |
                 brighter[6] | brighter[7]) == 0) {
                continue;
            }
            u16x8 minima = {};
            for (int32_t dir = 0; dir < 4; ++dir) {
                u16x8 low = a;
                for (int32_t k = 1; k < kSpotReach; ++k) {
                    const u16x8 v = load_widened(p + k * steps[dir]);
                    low = v < low ? v : low;
                }
                minima += low;
            }
            for (int32_t lane = 0; lane < 8; ++lane) {
                if (brighter[lane] == 0) continue;
                const int32_t dl[4] = {d[0][lane], d[1][lane], d[2][lane], d[3][lane]};
                const int32_t r = spot_response(dl);
                response[i + lane] = static_cast<uint8_t>(r);
                ++counts[r];
                fill[i + lane] = static_cast<uint8_t>(minima[lane] >> 2);
            }
        }
        for (; x <= width - 1 - kSpotReach; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            const uint8_t* p = image + i;
            int32_t d[4];
            bool brighter = true;
            for (int32_t dir = 0; dir < 4; ++dir) {
                int32_t sum = 0;
                for (int32_t k = 1; k <= kSpotReach; ++k) sum += p[k * steps[dir]];
                d[dir] = kSpotReach * p[0] - sum;
                brighter = brighter && d[dir] >= 0;
            }
            if (!brighter) continue;
            const int32_t r = spot_response(d);
            response[i] = static_cast<uint8_t>(r);
            ++counts[r];
            fill[i] = static_cast<uint8_t>(spot_fill(p, steps));
        }
    }

    // At most kSpotBudget responses lie above the level.
    int32_t level = kLowestSpotLevel;
    int32_t total = 0;
    for (int32_t r = 255; r > kLowestSpotLevel; --r) {
        total += counts[r];
        if (total > kSpotBudget) {
            level = r;
            break;
        }
    }

    for (int32_t y = kSpotReach; y <= height - 1 - kSpotReach; ++y) {
        for (int32_t x = kSpotReach; x <= width - 1 - kSpotReach; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            if (response[i] <= level) continue;
            const int32_t value = fill[i];
            if (value == 0) continue;
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const size_t q = static_cast<size_t>(static_cast<int64_t>(i) + dy * width + dx);
                    if (image[q] <= value) continue;
                    image[q] = response[q] > level ? static_cast<uint8_t>(value)
                                                   : static_cast<uint8_t>((image[q] + value) >> 1);
                }
            }
        }
    }

    arena_free(context->arena, fill);
    arena_free(context->arena, response);
    return level;
}

int32_t inpaint_reflections(stage_context* context, uint8_t* image, int32_t width, int32_t height,
                            inpaint_params* params) {
    if (params != nullptr) params->mask = nullptr;
    if (image == nullptr || params == nullptr || params->pad <= 0 || width <= 0 || height <= 0) {
        return -99;
    }
    const int32_t pad = params->pad;
    const int64_t paddedWidth64 = int64_t{width} + 2 * int64_t{pad};
    const int64_t paddedHeight64 = int64_t{height} + 2 * int64_t{pad};
    if (paddedWidth64 > INT32_MAX || paddedHeight64 > INT32_MAX) return -100;
    const int32_t pw = static_cast<int32_t>(paddedWidth64);
    const int32_t ph = static_cast<int32_t>(paddedHeight64);
    const size_t paddedSize = static_cast<size_t>(pw) * static_cast<size_t>(ph);

    auto* mask = static_cast<uint8_t*>(arena_calloc(context->arena, paddedSize, 1));
    auto* padded = static_cast<uint8_t*>(arena_alloc(context->arena, paddedSize));
    if (mask == nullptr || padded == nullptr) {
        arena_free(context->arena, padded);
        arena_free(context->arena, mask);
        return -100;
    }

    // Padded copy: rows first (the pad rows repeat the first and last image rows), then the pad
    // columns of every padded row repeat that row's first and last image column.
    for (int32_t py = 0; py < ph; ++py) {
        const int32_t y = std::clamp(py - pad, 0, height - 1);
        uint8_t* row = padded + static_cast<size_t>(py) * pw;
        std::memcpy(row + pad, image + static_cast<size_t>(y) * width, static_cast<size_t>(width));
        std::memset(row, row[pad], static_cast<size_t>(pad));
        std::memset(row + pad + width, row[pad + width - 1], static_cast<size_t>(pad));
    }
    auto at = [&](int32_t px, int32_t py) -> int32_t {
        return padded[static_cast<size_t>(py) * pw + px];
    };
    auto maskAt = [&](int32_t px, int32_t py) -> uint8_t& {
        return mask[static_cast<size_t>(py) * pw + px];
    };

    // Contrast against the 4 x pad pixels straight left, right, up and down, then the threshold.
    // Pixels equal to the centre count in neither the sum nor the count, so the sum is 4 pad c
    // less the sum of all compared pixels; eight pixels at a time gather that sum and the number
    // of equal pixels in 16-bit lanes, which hold them while 4 pad x 255 fits.
    auto contrastMask = [](int64_t sum, int64_t count) -> uint8_t {
        const int64_t contrast = count != 0 ? std::clamp<int64_t>(sum / count, 0, 255) : 0;
        return contrast > 40 ? 255 : 0;
    };
    const bool lanes = pad <= 64;
    for (int32_t py = pad; py < pad + height; ++py) {
        const uint8_t* row = padded + static_cast<size_t>(py) * pw;
        int32_t px = pad;
        for (; lanes && px + 8 <= pad + width; px += 8) {
            const u16x8 c = load_widened(row + px);
            u16x8 sum{};
            i16x8 equal{};
            for (int32_t d = 1; d <= pad; ++d) {
                for (const uint8_t* p : {row + px - d, row + px + d, row + px - d * size_t(pw),
                                         row + px + d * size_t(pw)}) {
                    const u16x8 v = load_widened(p);
                    sum += v;
                    equal -= (v == c);
                }
            }
            for (int32_t lane = 0; lane < 8; ++lane) {
                const int32_t centre = c[lane];
                maskAt(px + lane, py) =
                    contrastMask(int64_t{4} * pad * centre - sum[lane], 4 * pad - equal[lane]);
            }
        }
        for (; px < pad + width; ++px) {
            const int32_t c = at(px, py);
            int64_t sum = 0;
            int64_t count = 0;
            for (int32_t d = 1; d <= pad; ++d) {
                for (const int32_t v :
                     {at(px - d, py), at(px + d, py), at(px, py - d), at(px, py + d)}) {
                    if (v == c) continue;
                    sum += c - v;
                    ++count;
                }
            }
            maskAt(px, py) = contrastMask(sum, count);
        }
    }

    // Growth over the spots' edges. Neighbours are clamped to the padded copy, where a square
    // as wide as the pad would otherwise step outside it.
    const int32_t grow = std::min(pad, params->grow);
    for (int32_t py = pad; py < pad + height; ++py) {
        for (int32_t px = pad; px < pad + width; ++px) {
            if (maskAt(px, py) != 255) continue;
            for (int32_t sy = py - grow; sy <= py + grow; ++sy) {
                for (int32_t sx = px - grow; sx <= px + grow; ++sx) {
                    if (maskAt(sx, sy) != 0) continue;
                    const int32_t v = at(sx, sy);
                    const int32_t activity = std::abs(at(sx, std::max(sy - 1, 0)) - v) +
                                             std::abs(at(sx, std::min(sy + 1, ph - 1)) - v) +
                                             std::abs(at(std::max(sx - 1, 0), sy) - v) +
                                             std::abs(at(std::min(sx + 1, pw - 1), sy) - v);
                    if (activity > 30) maskAt(sx, sy) = 254;
                }
            }
        }
    }

    // Inpainting from the padded copy only, so painted pixels never feed each other.
    struct Nearest {
        int32_t distance, value;
    };
    auto nearest = [&](int32_t px, int32_t py, int32_t stepX, int32_t stepY) {
        for (int32_t d = 1; d <= pad; ++d) {
            if (maskAt(px + d * stepX, py + d * stepY) == 0) {
                return Nearest{d, at(px + d * stepX, py + d * stepY)};
            }
        }
        return Nearest{pad, at(px + pad * stepX, py + pad * stepY)};
    };
    for (int32_t py = pad; py < pad + height; ++py) {
        for (int32_t px = pad; px < pad + width; ++px) {
            if (maskAt(px, py) == 0) continue;
            const Nearest left = nearest(px, py, -1, 0);
            const Nearest right = nearest(px, py, 1, 0);
            const Nearest up = nearest(px, py, 0, -1);
            const Nearest down = nearest(px, py, 0, 1);
            const int64_t vertical =
                (int64_t{up.distance} * down.value + int64_t{down.distance} * up.value) /
                (up.distance + int64_t{down.distance});
            const int64_t horizontal =
                (int64_t{right.distance} * left.value + int64_t{left.distance} * right.value) /
                (left.distance + int64_t{right.distance});
            image[static_cast<size_t>(py - pad) * width + (px - pad)] =
                static_cast<uint8_t>((vertical + horizontal) / 2);
        }
    }

    arena_free(context->arena, padded);
    params->mask = mask;
    return 0;
}

}  // namespace voq3
