/*
 * LocatePupilAndIris drives the stage: it subsamples the image, reads a reflection level from the
 * histogram, damps reflections and hands the result to FindPupilCoarse, which votes along
 * normalised gradient directions for each even radius and then lets RefinePupilCircle pick a
 * radius from the radial profile and re-centre in the vote slices. The coarse circle is scaled up,
 * cut out by CutPupilCrop and refined by RefinePupilBoundary, then FindIrisRadius measures the
 * iris around the same centre. FindPupilCoarse rewrites the subsampled image in place and that
 * rewritten image is the mask FindIrisRadius reads, so the call order matters.
 */
#pragma once
// A plain model of the circle stage and everything below it (gradients, smoothing, reflection
// removal, coarse pupil search, radial profile, boundary refinement, iris radius), written for
// clarity rather than speed: straightforward loops, std::vector memory, kernels and tables typed
// or derived here. The exact-output tests compare the engine with it bit for bit, so none of it
// may call or borrow the engine's code or tables: a fault copied into both would go unseen.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace voq3::model {

using Plane = std::vector<int32_t>;
using Bytes = std::vector<uint8_t>;

// Kernels, row after row.
inline const std::vector<int32_t> kSmooth3 = {75, 124, 75, 124, 204, 124, 75, 124, 75};
inline const std::vector<int32_t> kSmooth5 = {100, 106, 108, 106, 100, 106, 113, 115, 113,
                                              106, 108, 115, 117, 115, 108, 106, 113, 115,
                                              113, 106, 100, 106, 108, 106, 100};

// The double estimate is corrected by integer steps in both directions, so the result is the exact
// floor root even where the conversion to double is inexact.
inline uint64_t FloorSqrt(uint64_t n) {
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
    while (r * r > n) --r;
    while ((r + 1) * (r + 1) <= n) ++r;
    return r;
}
// Rounded root: the floor root in sixteenths, rounded.
inline int32_t RoundSqrt(int64_t n) {
    // n = 3: FloorSqrt(768) = 27 and (27 + 8) >> 4 = 2; n = 2: FloorSqrt(512) = 22 gives 1.
    return static_cast<int32_t>((FloorSqrt(static_cast<uint64_t>(n) * 256) + 8) >> 4);
}

// The planes start at zero and the Sobel passes never write border pixels, so those stay 0. mag
// holds the squared magnitude after a Sobel pass and the rounded magnitude after Normalise, when
// gx and gy become unit components times 32768.
struct Gradient {
    Gradient(int32_t w, int32_t h) : mag(size_t(w) * h), gx(size_t(w) * h), gy(size_t(w) * h) {}
    Plane mag, gx, gy;
};

// The 3 x 3 Sobel at (x, y), both components scaled by 255 / brightness `e`.
inline void ScaledSobelAt(const Bytes& img, int32_t w, int32_t x, int32_t y, int32_t e,
                          Gradient& g) {
    auto P = [&](int32_t dx, int32_t dy) { return int32_t{img[(y + dy) * w + x + dx]}; };
    // a is left minus right and b is top minus bottom, so (a, b) points toward the darker side,
    // toward the centre of a dark pupil. The scaling truncates toward zero; e = 128 roughly
    // doubles both components.
    int32_t a = 2 * (P(-1, 0) - P(1, 0)) + P(-1, -1) + P(-1, 1) - P(1, -1) - P(1, 1);
    int32_t b = 2 * (P(0, -1) - P(0, 1)) + P(-1, -1) + P(1, -1) - P(-1, 1) - P(1, 1);
    a = a * 255 / e;
    b = b * 255 / e;
    const int32_t i = y * w + x;
    g.gx[i] = a;
    g.gy[i] = b;
    g.mag[i] = a * a + b * b;
}

// 3 x 3 Sobel, brightness = largest of the 8 neighbours, accepted for 10 <= e <= limit.
inline void Sobel(const Bytes& img, int32_t w, int32_t h, int32_t limit, Gradient& g) {
    for (int32_t y = 1; y <= h - 2; ++y)
        for (int32_t x = 1; x <= w - 2; ++x) {
            int32_t e = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    if (dx != 0 || dy != 0) e = std::max(e, int32_t{img[(y + dy) * w + x + dx]});
            // Pixels outside the brightness range get magnitude 0 but keep their previous gx, gy.
            if (e >= 10 && e <= limit)
                ScaledSobelAt(img, w, x, y, e, g);
            else
                g.mag[y * w + x] = 0;
        }
}

// Sobel at distance 1; brightness = largest of the centre and the diagonals at `s`; e < limit.
inline void SobelSpaced(const Bytes& img, int32_t w, int32_t h, int32_t s, int32_t limit,
                        Gradient& g) {
    for (int32_t y = s; y <= h - 1 - s; ++y)
        for (int32_t x = s; x <= w - 1 - s; ++x) {
            auto P = [&](int32_t dx, int32_t dy) { return int32_t{img[(y + dy) * w + x + dx]}; };
            // Brightness uses the diagonals at s, but the Sobel itself still uses the immediate
            // neighbours; the strict e < limit also drops pixels whose brightness equals limit.
            const int32_t e = std::max({P(0, 0), P(-s, -s), P(s, -s), P(-s, s), P(s, s)});
            if (e >= 10 && e < limit)
                ScaledSobelAt(img, w, x, y, e, g);
            else
                g.mag[y * w + x] = 0;
        }
}

// Sobel with every neighbour at `s`, unscaled, with the mask, brightness and exclusion tests.
inline void SobelMasked(const Bytes& img, int32_t w, int32_t h, int32_t s, const Bytes* mask,
                        int32_t limit, Gradient& g, int32_t exclusion2, int32_t cx, int32_t cy,
                        int32_t mf) {
    for (int32_t y = s; y <= h - 1 - s; ++y)
        for (int32_t x = s; x <= w - 1 - s; ++x) {
            auto P = [&](int32_t dx, int32_t dy) { return int32_t{img[(y + dy) * w + x + dx]}; };
            const int32_t i = y * w + x;
            // The mask is a 1/mf-scale image of width w / mf; a 255 there clears the pixel.
            if (mask != nullptr && (*mask)[(y / mf) * (w / mf) + x / mf] == 255) {
                g.mag[i] = 0;
                continue;
            }
            // Pixels with any sampled brightness above limit are skipped without writing, so their
            // magnitude stays as it was; a limit of 256 or more never skips.
            if (P(0, 0) > limit || P(-s, -s) > limit || P(s, -s) > limit || P(-s, s) > limit ||
                P(s, s) > limit)
                continue;
            // Pixels inside the exclusion disc of squared radius exclusion2 around (cx, cy) are
            // cleared.
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < exclusion2) {
                g.mag[i] = 0;
                continue;
            }
            const int32_t a = 2 * (P(-s, 0) - P(s, 0)) + P(-s, -s) + P(-s, s) - P(s, -s) - P(s, s);
            const int32_t b = 2 * (P(0, -s) - P(0, s)) + P(-s, -s) + P(s, -s) - P(-s, s) - P(s, s);
            g.gx[i] = a;
            g.gy[i] = b;
            g.mag[i] = a * a + b * b;
        }
}

// threshold applies to the squared magnitude. With suppressDown, edges with gy > 0 (top brighter
// than bottom) within 30 degrees of vertical (4 gx^2 < m^2) are cleared. Survivors get the rounded
// magnitude and gx, gy rescaled to length 32768; m is at least 1 for any m2 above a non-negative
// threshold, so the division is defined.
inline void Normalise(Gradient& g, int32_t threshold, bool suppressDown) {
    for (size_t i = 0; i < g.mag.size(); ++i) {
        const int64_t m2 = g.mag[i];
        if (m2 <= threshold) {
            g.mag[i] = 0;
        } else if (suppressDown && g.gy[i] > 0 && 4 * int64_t{g.gx[i]} * g.gx[i] < m2) {
            g.mag[i] = 0;
        } else {
            const int32_t m = RoundSqrt(m2);
            g.gx[i] = static_cast<int32_t>(int64_t{g.gx[i]} * 32768 / m);
            g.gy[i] = static_cast<int32_t>(int64_t{g.gy[i]} * 32768 / m);
            g.mag[i] = m;
        }
    }
}

// Only pixels whose whole k x k window fits are filtered; border pixels keep their value, or
// become 0 when isMap. The sum is divided by the kernel total, truncating toward zero, so only
// relative weights matter, and for maps negative results become 0. Reads come from a copy, so
// outputs never feed later pixels.
template <typename T>
void Convolve(std::vector<T>& img, int32_t w, int32_t h, const std::vector<int32_t>& kernel,
              int32_t k, bool isMap) {
    const int32_t d = (k - 1) / 2;
    int64_t ksum = 0;
    for (int32_t v : kernel) ksum += v;
    const std::vector<T> before = img;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const bool inside = x >= d && x < w - d && y >= d && y < h - d;
            if (!inside) {
                if (isMap) img[y * w + x] = 0;
                continue;
            }
            int64_t sum = 0;
            for (int32_t j = 0; j < k; ++j)
                for (int32_t i = 0; i < k; ++i)
                    sum += int64_t{kernel[j * k + i]} * before[(y - d + j) * w + x - d + i];
            int64_t v = sum / ksum;
            if (isMap && v < 1) v = 0;
            img[y * w + x] = static_cast<T>(v);
        }
}

// Box mean of radius a over the first n entries, window clipped at the ends (with a = 2 the first
// entry averages 3 values), read from a copy. Every result is at least 1, so a smoothed profile
// has no zero entries.
inline void SmoothProfile(Plane& p, int32_t n, int32_t a) {
    const Plane before(p.begin(), p.begin() + n);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t lo = std::max(0, i - a), hi = std::min(n - 1, i + a);
        int64_t sum = 0;
        for (int32_t j = lo; j <= hi; ++j) sum += before[j];
        const int64_t mean = sum / (hi - lo + 1);
        p[i] = mean < 1 ? 1 : static_cast<int32_t>(mean);
    }
}

struct Peak {
    int32_t value, index, halfWidth;
};
// Smooths s in place, takes the first largest entry as the peak, then widens symmetrically: the
// half-width is the first j at which the paired sums pass three quarters of the total or either
// side drops below an eighth of the peak, else min(p, n - p).
inline Peak ProfilePeak(Plane& s, int32_t n, int32_t a) {
    SmoothProfile(s, n, a);
    int64_t total = 0;
    int32_t p = 0;
    for (int32_t i = 0; i < n; ++i) {
        total += s[i];
        if (s[i] > s[p]) p = i;
    }
    const int32_t peak = s[p];
    int32_t hw = std::min(p, n - p);
    int64_t acc = 0;
    for (int32_t j = 1; j < hw; ++j) {
        acc += s[p - j] + s[p + j];
        if (acc > 3 * total / 4 || s[p + j] < (peak >> 3) || s[p - j] < (peak >> 3)) {
            hw = j;
            break;
        }
    }
    return {peak, p, hw};
}

// dx, dy are the offset from the centre, O its squared length, P the rounded length, and miss the
// squared distance from the centre to the point reached by stepping P along the unit gradient (ux,
// uy in 32768 units); miss is 0 when the gradient points straight at the centre.
struct Radial {
    int32_t dx, dy, O, P, miss;
};
inline Radial MeasureRadial(int32_t x, int32_t y, int32_t cx, int32_t cy, int32_t ux, int32_t uy) {
    Radial r{};
    r.dx = x - cx;
    r.dy = y - cy;
    r.O = r.dx * r.dx + r.dy * r.dy;
    r.P = RoundSqrt(r.O);
    const int32_t mx = r.dx + ((r.P * ux) >> 15);
    const int32_t my = r.dy + ((r.P * uy) >> 15);
    r.miss = mx * mx + my * my;
    return r;
}
// O / 16 in the narrow cone straight above the centre, O / 9 elsewhere.
inline int32_t PupilTolerance(const Radial& r) {
    // The cone is -dy > 2|dx|, within about 27 degrees of straight up.
    return -r.dy > 2 * std::abs(r.dx) ? r.O / 16 : r.O / 9;
}

// ---- Reflection removal ----

inline int32_t SuppressReflections(Bytes& img, int32_t w, int32_t h) {
    // For each pixel at least 10 from the border, D[d] is 10 times the pixel minus the sum of the
    // next 10 pixels in direction d; a pixel darker than that mean in any direction is skipped.
    // The response is the total excess over 10, less a tenth of its spread across directions,
    // clamped to 0..255; fill is the mean over directions of the lowest of the pixel and its
    // nearest 9.
    Bytes response(size_t(w) * h, 0), fill(size_t(w) * h, 0);
    int32_t count[256] = {};
    const int32_t dirs[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    for (int32_t y = 10; y <= h - 11; ++y)
        for (int32_t x = 10; x <= w - 11; ++x) {
            const int32_t A = img[y * w + x];
            int32_t D[4];
            int32_t minima = 0;
            bool negative = false;
            for (int32_t d = 0; d < 4; ++d) {
                int32_t sum = 0, low = A;
                for (int32_t k = 1; k <= 10; ++k) {
                    const int32_t v = img[(y + k * dirs[d][1]) * w + x + k * dirs[d][0]];
                    sum += v;
                    if (k <= 9) low = std::min(low, v);
                }
                D[d] = 10 * A - sum;
                negative = negative || D[d] < 0;
                minima += low;
            }
            if (negative) continue;
            const int32_t M = (D[0] + D[1] + D[2] + D[3]) / 10;
            int32_t V = 0;
            for (int32_t d = 0; d < 4; ++d) V += std::abs(D[d] - M);
            const int32_t r = std::clamp(M - V / 10, 0, 255);
            response[y * w + x] = static_cast<uint8_t>(r);
            ++count[r];
            fill[y * w + x] = static_cast<uint8_t>(minima >> 2);
        }
    // L is the highest level, scanning down from 255 to 120, at which more than 100 pixels respond
    // at or above it; if the count is never passed, L is 119.
    int32_t L = 119, total = 0;
    for (int32_t level = 255; level >= 120; --level) {
        total += count[level];
        if (total > 100) {
            L = level;
            break;
        }
    }
    // Around each pixel responding above L, 3 x 3 neighbours brighter than its fill are lowered:
    // to the fill if they respond above L themselves, else to the mean of their value and the
    // fill. Responses and fills were all taken before any change.
    for (int32_t y = 10; y <= h - 11; ++y)
        for (int32_t x = 10; x <= w - 11; ++x) {
            if (response[y * w + x] <= L) continue;
            const int32_t f = fill[y * w + x];
            for (int32_t qy = y - 1; qy <= y + 1; ++qy)
                for (int32_t qx = x - 1; qx <= x + 1; ++qx) {
                    uint8_t& q = img[qy * w + qx];
                    if (f != 0 && q > f)
                        q = response[qy * w + qx] > L ? static_cast<uint8_t>(f)
                                                      : static_cast<uint8_t>((q + f) >> 1);
                }
        }
    return L;
}

// Returns the mask ((w + 2 pad) x (h + 2 pad)); the image is inpainted in place.
inline Bytes InpaintReflections(Bytes& img, int32_t w, int32_t h, int32_t pad, int32_t grow) {
    // Works on a copy padded by repeating edge pixels, read through V, which clamps to that copy,
    // so the fill below never reads its own results.
    const int32_t pw = w + 2 * pad, ph = h + 2 * pad;
    Bytes padded(size_t(pw) * ph), mask(size_t(pw) * ph, 0);
    for (int32_t y = 0; y < ph; ++y)
        for (int32_t x = 0; x < pw; ++x)
            padded[y * pw + x] =
                img[std::clamp(y - pad, 0, h - 1) * w + std::clamp(x - pad, 0, w - 1)];
    auto V = [&](int32_t x, int32_t y) {  // padded coordinates, reads clamped to the copy
        return int32_t{padded[std::clamp(y, 0, ph - 1) * pw + std::clamp(x, 0, pw - 1)]};
    };
    const int32_t dirs[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    // For each image pixel, the mean of centre minus neighbour over the axis neighbours within pad
    // that differ from it measures how much brighter it is than its surroundings.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t c = V(x + pad, y + pad);
            int32_t sum = 0, n = 0;
            for (auto& d : dirs)
                for (int32_t k = 1; k <= pad; ++k) {
                    const int32_t v = V(x + pad + k * d[0], y + pad + k * d[1]);
                    if (v != c) {
                        sum += c - v;
                        ++n;
                    }
                }
            if (n != 0)
                mask[(y + pad) * pw + x + pad] = static_cast<uint8_t>(std::clamp(sum / n, 0, 255));
        }
    // Only a mean above 40 marks the pixel, as 255.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            uint8_t& m = mask[(y + pad) * pw + x + pad];
            m = m > 40 ? 255 : 0;
        }
    // The mask grows by up to min(pad, grow): a zero neighbour of a 255 pixel becomes 254 when the
    // absolute differences to its four neighbours sum above 30. 254 is not 255, so grown pixels do
    // not seed further growth.
    const int32_t g = std::min(pad, grow);
    for (int32_t y = 0; y < ph; ++y)
        for (int32_t x = 0; x < pw; ++x) {
            if (mask[y * pw + x] != 255) continue;
            for (int32_t qy = y - g; qy <= y + g; ++qy)
                for (int32_t qx = x - g; qx <= x + g; ++qx) {
                    if (qx < 0 || qy < 0 || qx >= pw || qy >= ph) continue;
                    if (mask[qy * pw + qx] != 0) continue;
                    const int32_t v = V(qx, qy);
                    if (std::abs(V(qx, qy - 1) - v) + std::abs(V(qx, qy + 1) - v) +
                            std::abs(V(qx - 1, qy) - v) + std::abs(V(qx + 1, qy) - v) >
                        30)
                        mask[qy * pw + qx] = 254;
                }
        }
    // Each masked pixel takes the nearest unmasked pixel in each axis direction within pad (or the
    // one at pad), interpolates by inverse distance per axis and averages the axes. Left 100 at
    // distance 1 and right 40 at distance 3 give (3*100 + 1*40) / 4 = 85 horizontally.
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t px = x + pad, py = y + pad;
            if (mask[py * pw + px] == 0) continue;
            int32_t dist[4], val[4];
            for (int32_t d = 0; d < 4; ++d) {
                dist[d] = pad;
                for (int32_t k = 1; k <= pad; ++k)
                    if (mask[(py + k * dirs[d][1]) * pw + px + k * dirs[d][0]] == 0) {
                        dist[d] = k;
                        break;
                    }
                val[d] = V(px + dist[d] * dirs[d][0], py + dist[d] * dirs[d][1]);
            }
            const int32_t l = dist[0], e = val[0], k = dist[1], dv = val[1];
            const int32_t j = dist[2], b = val[2], i = dist[3], a = val[3];
            img[y * w + x] =
                static_cast<uint8_t>(((j * a + i * b) / (i + j) + (k * e + l * dv) / (l + k)) / 2);
        }
    return mask;
}

// ---- Coarse pupil search and its radial profile ----

inline int32_t LnQ8(uint32_t v) {
    // Natural log in units of 1/256: v is shifted down by 16, 8, 4, 2 and 1 bits while large
    // enough, each shift adding a fixed per-bit amount kept 256 times finer, and the log of the
    // small remainder is added directly. v = 0 gives 0.
    int32_t acc = 0;
    for (int32_t o : {16, 8, 4, 2, 1})
        if (v >= (uint32_t{1} << (o + 7))) {
            v >>= o;
            acc += o * 45426;
        }
    const int32_t table = v == 0 ? 0 : static_cast<int32_t>(std::lround(256 * std::log(double(v))));
    return (acc >> 8) + table;
}

// radius in profile bins, support the chosen segment's sum, score as computed by
// ChoosePupilRadius.
struct Choice {
    int32_t radius, support, score;
};

// p is the smoothed radial edge profile, modified here, and c the running outward weight by
// radius. Entries that are strict minima over two neighbours on each side are zeroed to split
// runs; runs above a sixteenth of the maximum become segments with a sum and a peak position. The
// chosen segment's peak position is the radius.
inline Choice ChoosePupilRadius(Plane& p, const Plane& c, int32_t nb, int32_t cap) {
    int32_t mx = 0;
    for (int32_t i = 0; i < nb; ++i) mx = std::max(mx, p[i]);
    const int32_t thr = mx / 16;
    for (int32_t i = 2; i <= nb - 3; ++i)
        if (p[i] > thr && p[i] < p[i - 2] && p[i] < p[i - 1] && p[i] < p[i + 1] && p[i] < p[i + 2])
            p[i] = 0;
    std::vector<int32_t> sum(32, 0), pos(32, 0);
    int32_t n = 0, i = 0, best = -1;
    while (i < nb && p[i] <= thr) ++i;
    for (; i < nb; ++i) {
        if (p[i] > thr) {
            sum[n] += p[i];
            if (p[i] > best) {
                best = p[i];
                pos[n] = i;
            }
        } else if (sum[n] > 0) {
            ++n;
            best = -1;
            if (n == 31) break;
        }
    }
    // The entry after the last closed segment is counted too: the still-open run, or an empty one.
    int32_t segments = n + 1;
    int32_t b = 0;
    for (int32_t s = 1; s < segments; ++s)
        if (sum[s] > sum[b]) b = s;
    const int32_t largest = sum[b];
    // When the largest segment peaks beyond cap and a closed segment follows it, the later
    // segments are dropped; segments under a fiftieth of the largest sum are then ignored.
    if (pos[b] > cap && b + 1 < n) segments = b + 1;
    std::vector<int32_t> kept;
    for (int32_t s = 0; s < segments; ++s)
        if (sum[s] > largest / 50) kept.push_back(s);
    const int32_t k = static_cast<int32_t>(kept.size());
    std::vector<int32_t> score(k);
    // score is LnQ8 of the sum times the peak height, shifted back by 8.
    for (int32_t s = 0; s < k; ++s)
        score[s] =
            static_cast<int32_t>((int64_t{LnQ8(uint32_t(sum[kept[s]]))} * p[pos[kept[s]]]) >> 8);
    Choice out{};
    // Radius and support come from the segment with the smaller peak position; the score is both
    // sums less the outward weight up to the outer peak. Peaks at 10 and 25 with sums 500 and 300
    // and c[25] = 120 give radius 10, support 500, score 680.
    auto pair = [&](int32_t first, int32_t second) {  // indices into kept, as listed
        const int32_t A = kept[first], B = kept[second];
        const int32_t inner = pos[A] < pos[B] ? A : B, outer = inner == A ? B : A;
        out = {pos[inner], sum[inner], sum[inner] + sum[outer] - c[pos[outer]]};
    };
    // One kept segment gives its peak and its sum less c there; none gives radius 0.
    if (k <= 1) {
        const int32_t s = k == 1 ? kept[0] : -1;
        const int32_t r = s < 0 ? 0 : pos[s];
        const int32_t su = s < 0 ? 0 : sum[s];
        out = {r, su, su - c[r]};
    } else if (k == 2) {
        pair(0, 1);
    } else {
        // With three or more, the best-scoring segment bb is paired with an earlier one when one
        // exists and four times the best earlier score exceeds the best later score, taking the
        // earlier segment with the largest distance times score; otherwise with the best-scoring
        // other segment.
        int32_t bb = 0;
        for (int32_t s = 1; s < k; ++s)
            if (score[s] > score[bb]) bb = s;
        int32_t before = 0, after = 0;
        for (int32_t s = 0; s < bb; ++s) before = std::max(before, score[s]);
        for (int32_t s = bb + 1; s < k; ++s) after = std::max(after, score[s]);
        int32_t t = -1;
        if (bb != 0 && 4 * int64_t{before} > after) {
            int64_t tv = -1;
            for (int32_t s = 0; s < bb; ++s) {
                const int64_t v = int64_t{std::abs(pos[kept[s]] - pos[kept[bb]])} * score[s];
                if (v > tv) {
                    tv = v;
                    t = s;
                }
            }
        } else {
            for (int32_t s = 0; s < k; ++s)
                if (s != bb && (t < 0 || score[s] > score[t])) t = s;
        }
        pair(bb, t);
    }
    // A radius beyond cap is replaced by the highest local maximum of p in 1..cap - 1, used as
    // support and score; with none found the radius is 0.
    if (out.radius > cap) {
        int32_t r = 0, v = 0;
        for (int32_t j = 1; j <= cap - 1; ++j)
            if (p[j - 1] <= p[j] && p[j] >= p[j + 1] && p[j] > v) {
                v = p[j];
                r = j;
            }
        out = {r, v, v};
    }
    return out;
}

struct Circle {
    int32_t x, y, r;
};

inline Choice RefinePupilCircle(const Gradient& g, const std::vector<Plane>& slices, int32_t w,
                                int32_t h, int32_t cx, int32_t cy, int32_t rmin, int32_t rmax,
                                int32_t f, int32_t cap, Circle& out) {
    const int32_t half = std::min(w, h) / 2, nb = half + 1;
    Plane in(nb, 0), outward(nb, 0), copy = g.mag;
    // Profile in sums magnitudes by rounded distance from (cx, cy) for edges pointing near the
    // centre; edges that miss are removed from copy and, when they point away (miss > O), counted
    // in outward.
    for (int32_t y = 1; y <= h - 2; ++y)
        for (int32_t x = 1; x <= w - 2; ++x) {
            const int32_t i = y * w + x, m = copy[i];
            if (m == 0) continue;
            const Radial r = MeasureRadial(x, y, cx, cy, g.gx[i], g.gy[i]);
            if (r.miss > PupilTolerance(r)) {
                if (rmin < r.P && r.P < half && r.miss > r.O) outward[r.P] += m;
                copy[i] = 0;
            } else if (rmin < r.P && r.P < half) {
                in[r.P] += m;
            }
        }
    SmoothProfile(in, nb, 2);
    int32_t u = 0;
    int64_t total = 0;
    for (int32_t i = 0; i < nb; ++i) {
        total += in[i];
        if (in[i] > in[u]) u = i;
    }
    // The half-width around the peak u stops at the first j where the paired sums pass half the
    // total, either side drops below a quarter of the peak, or the outer side has its own local
    // maximum.
    int32_t hw = std::min(u, nb - u);
    int64_t acc = 0;
    for (int32_t j = 1; j < hw; ++j) {
        acc += in[u - j] + in[u + j];
        const int32_t next = u + j + 1 < nb ? in[u + j + 1] : 0;
        if (acc > total / 2 || in[u + j] < (in[u] >> 2) || in[u - j] < (in[u] >> 2) ||
            (in[u + j] > in[u + j - 1] && in[u + j] > next)) {
            hw = j;
            break;
        }
    }
    const int32_t outer = u + hw;
    // Edges beyond u + hw in the upper and lower quarters (|dy| > |dx|) are withdrawn from the
    // profile.
    for (int32_t y = 1; y <= h - 2; ++y)
        for (int32_t x = 1; x <= w - 2; ++x) {
            const int32_t i = y * w + x, m = copy[i];
            if (m == 0) continue;
            const int32_t P = RoundSqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
            if (P > outer && std::abs(cy - y) > std::abs(x - cx)) {
                if (rmin < P && P < half) in[P] -= m;
                copy[i] = 0;
            }
        }
    // Radii above 100 / f are weighted down by (80 / f) / m, with 80 / f truncated first: f = 3, m
    // = 40 gives in * 26 / 40.
    for (int32_t m = 1; m < nb; ++m)
        if (m > 100 / f) in[m] = in[m] * (80 / f) / m;
    SmoothProfile(in, nb, 2);
    // outward becomes a running sum: outward[i] is the outward weight at radius i or less.
    for (int32_t i = 1; i <= half; ++i) outward[i] += outward[i - 1];
    const Choice choice = ChoosePupilRadius(in, outward, nb, cap);
    const int32_t R = choice.radius, F = choice.support;
    // The half-width around R uses the chosen segment's support F in place of the total.
    int32_t w2 = std::min(R, nb - R);
    acc = 0;
    for (int32_t j = 1; j < w2; ++j) {
        acc += in[R - j] + in[R + j];
        if (acc > (3 * int64_t{F}) / 4 || in[R + j] < (in[R] >> 3) || in[R - j] < (in[R] >> 3)) {
            w2 = j;
            break;
        }
    }
    // Re-centres within 10 pixels of (cx, cy): each vote slice whose radius rmin + 2k lies within
    // about w2 of R is cut to that box and smoothed, and the largest value at least 4 pixels in
    // wins, later slices and positions taking ties. The output radius is that slice's radius, not
    // R.
    const int32_t x0 = std::max(0, cx - 10), x1 = std::min(cx + 10, w - 1);
    const int32_t y0 = std::max(0, cy - 10), y1 = std::min(cy + 10, h - 1);
    const int32_t W = x1 - x0 + 1, H = y1 - y0 + 1;
    const int32_t S = (rmax - rmin) / 2 + 1;
    uint32_t best = 0;
    int32_t bx = 0, by = 0, bk = 0;
    for (int32_t k = std::max(0, (R - w2 - rmin) / 2); k < std::min((R + w2 - rmin) / 2, S); ++k) {
        Plane buf(size_t(W) * H);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) buf[y * W + x] = slices[k][(y0 + y) * w + x0 + x];
        Convolve(buf, W, H, kSmooth5, 5, true);
        for (int32_t y = 4; y < H - 4; ++y)
            for (int32_t x = 4; x < W - 4; ++x)
                if (uint32_t(buf[y * W + x]) >= best) {
                    best = uint32_t(buf[y * W + x]);
                    bx = x;
                    by = y;
                    bk = k;
                }
    }
    out = {x0 + bx, y0 + by, rmin + 2 * bk};
    return choice;
}

// rc is -1 when refinement fails; candidateX, candidateY are the centre the votes chose before
// re-centring.
struct CoarseResult {
    int32_t rc;
    Circle circle;
    int32_t candidateX, candidateY;
};

// small is smoothed here and, after the search, rewritten as the mask FindIrisRadius reads.
inline CoarseResult FindPupilCoarse(Bytes& small, int32_t w, int32_t h, int32_t f, int32_t rmin,
                                    int32_t rmax, int32_t cap, int32_t limit) {
    Convolve(small, w, h, kSmooth3, 3, false);
    const int32_t N = w * h;
    Gradient g(w, h);
    Sobel(small, w, h, limit, g);
    Normalise(g, 1, true);
    const int32_t S = (rmax - rmin) / 2 + 1;
    std::vector<Plane> slices(S, Plane(N, 0));
    std::vector<uint32_t> total(N, 0);
    // For each even radius from rmin, every edge votes with its magnitude at the point r along its
    // unit gradient, the centre of a dark disc of radius r. A slice stores votes times vote count
    // per position in 32-bit unsigned arithmetic, and total adds each slice divided by r.
    for (int32_t r = rmin; r <= rmax; r += 2) {
        std::vector<uint32_t> votes(N, 0), counts(N, 0);
        for (int32_t y = 1; y <= h - 2; ++y)
            for (int32_t x = 1; x <= w - 2; ++x) {
                const int32_t i = y * w + x;
                if (g.mag[i] == 0) continue;
                const int32_t vx = x + ((r * g.gx[i]) >> 15), vy = y + ((r * g.gy[i]) >> 15);
                if (vx < 0 || vy < 0 || vx >= w || vy >= h) continue;
                votes[vy * w + vx] += uint32_t(g.mag[i]);
                counts[vy * w + vx] += 1;
            }
        for (int32_t i = 0; i < N; ++i)
            if (votes[i] != 0) {
                const uint32_t v = votes[i] * counts[i];
                slices[(r - rmin) / 2][i] = int32_t(v);
                total[i] += v / uint32_t(r);
            }
    }
    Plane totalMap(total.begin(), total.end());
    Convolve(totalMap, w, h, kSmooth5, 5, true);
    // Candidate centre: the smoothed total weighted by n - |dy| - |dx| from the image centre, n =
    // (w + h) / 2, so nearer positions score higher; later positions win ties.
    const uint32_t n = uint32_t(w + h) / 2;
    int32_t bx = 0, by = 0;
    uint32_t best = 0;
    for (int32_t y = 4; y < h - 4; ++y)
        for (int32_t x = 4; x < w - 4; ++x) {
            const uint32_t weight =
                n - uint32_t(std::abs(y - h / 2)) - uint32_t(std::abs(x - w / 2));
            const uint32_t v = weight * uint32_t(totalMap[y * w + x]) * 8u / n;
            if (v >= best) {
                best = v;
                bx = x;
                by = y;
            }
        }
    CoarseResult result{0, {}, bx, by};
    const Choice choice =
        RefinePupilCircle(g, slices, w, h, bx, by, rmin, rmax, f, cap, result.circle);
    // Failure is signalled only through a score at or below -2^30.
    if (choice.score <= -(1 << 30)) return {-1, {0, 0, 0}, bx, by};
    // Rewrites small: 255 where there is no edge or the edge does not point at the candidate (bx,
    // by), half the smoothed value where it does. The candidate is used, not the re-centred
    // circle.
    for (int32_t y = 1; y <= h - 2; ++y)
        for (int32_t x = 1; x <= w - 2; ++x) {
            const int32_t i = y * w + x;
            if (g.mag[i] == 0) {
                small[i] = 255;
                continue;
            }
            const Radial r = MeasureRadial(x, y, bx, by, g.gx[i], g.gy[i]);
            small[i] = r.miss <= PupilTolerance(r) ? uint8_t(small[i] >> 1) : uint8_t{255};
        }
    return result;
}

// ---- Full-resolution refinement ----

inline int32_t CircleCos(int32_t i) {
    // Cosine of i / 127 of a full turn in units of 2^-20, truncated toward zero.
    return static_cast<int32_t>(std::trunc(std::cos(2 * M_PI * i / 127) * 1048576));
}
inline int32_t CircleSin(int32_t i) {
    // Sine of i / 127 of a full turn in units of 2^-20, truncated toward zero.
    return static_cast<int32_t>(std::trunc(std::sin(2 * M_PI * i / 127) * 1048576));
}

inline int64_t FitCircleRings(const Plane& map, int32_t h, int32_t w, Circle& c, int32_t rangeX,
                              int32_t rangeY, int32_t below, int32_t above, int32_t step,
                              int32_t threshold) {
    // Offset on a ring of radius H; the sine is negated so growing angles go up the image, and the
    // shift by 20 floors. A non-positive radius gives the centre itself.
    auto offsets = [&](int32_t H, int32_t i, int32_t& ox, int32_t& oy) {
        ox = oy = 0;
        if (H > 0) {
            ox = (H * CircleCos(i)) >> 20;
            oy = -((H * CircleSin(i)) >> 20);
        }
    };
    // Exhaustive search: for each centre within the ranges on a grid of step and each radius K
    // from c.r - below + step to below c.r + above - step, the score is sum times count of samples
    // above threshold on rings K - step, K and K + step, 128 samples each. The first strict best
    // wins; if nothing beats 0, c is kept.
    int64_t best = 0;
    Circle found = c;
    for (int32_t xc = c.x - rangeX; xc <= c.x + rangeX; xc += step)
        for (int32_t yc = c.y - rangeY; yc <= c.y + rangeY; yc += step)
            for (int32_t K = c.r - below + step; K < c.r + above - step; K += step) {
                if (K <= 0) continue;
                int64_t sum = 0, count = 0;
                for (int32_t ring : {K - step, K, K + step})
                    for (int32_t i = 0; i < 128; ++i) {
                        int32_t ox, oy;
                        offsets(ring, i, ox, oy);
                        const int32_t px = xc + ox, py = yc + oy;
                        if (px < 0 || py < 0 || px >= w || py >= h) continue;
                        const int32_t v = map[py * w + px];
                        if (v > threshold) {
                            sum += v;
                            ++count;
                        }
                    }
                if (sum * count > best) {
                    best = sum * count;
                    found = {xc, yc, K};
                }
            }
    c = found;
    return best;
}

inline int32_t RefinePupilBoundary(const Bytes& crop, int32_t w, int32_t h, Circle& c,
                                   int32_t minRadius, int32_t maxRadius, int32_t maxMiss) {
    // Rejects a non-positive centre or radius with -99.
    if (c.x <= 0 || c.y <= 0 || c.r <= 0) return -99;
    Gradient g(w, h);
    // Spacing 2 with limit 240 drops pixels whose centre or diagonals at distance 2 reach 240.
    SobelSpaced(crop, w, h, 2, 240, g);
    Normalise(g, 10, true);
    Plane profile(maxRadius + 1, 0);
    // Profile of edges between the radius bounds that point near the centre and miss by at most
    // maxMiss; every other edge is cleared, so the ring fit sees only these.
    for (int32_t y = 1; y <= h - 2; ++y)
        for (int32_t x = 1; x <= w - 2; ++x) {
            const int32_t i = y * w + x;
            if (g.mag[i] == 0) continue;
            const Radial r = MeasureRadial(x, y, c.x, c.y, g.gx[i], g.gy[i]);
            if (r.P >= minRadius && r.P <= maxRadius && r.miss <= PupilTolerance(r) &&
                r.miss <= maxMiss * maxMiss)
                profile[r.P] += g.mag[i];
            else
                g.mag[i] = 0;
        }
    // The peak R and half-width hw set the ring: after smoothing only values of at least 10 within
    // R plus or minus hw remain, and the fit searches centres within hw / 2 and radii R - hw + 1
    // to R + hw - 2.
    const Peak peak = ProfilePeak(profile, maxRadius + 1, 3);
    const int32_t R = peak.index, hw = peak.halfWidth;
    c.r = R;
    Convolve(g.mag, w, h, kSmooth3, 3, true);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t& m = g.mag[y * w + x];
            const int32_t d2 = (x - c.x) * (x - c.x) + (y - c.y) * (y - c.y);
            if (m < 10 || d2 < (R - hw) * (R - hw) || d2 > (R + hw) * (R + hw)) m = 0;
        }
    FitCircleRings(g.mag, h, w, c, hw / 2, hw / 2, hw, hw, 1, 1);
    return 0;
}

inline int32_t FindIrisRadius(const Bytes& img, const Bytes& mask, int32_t mf, int32_t w, int32_t h,
                              int32_t s, Circle& c, int32_t minR, int32_t maxR, int32_t maxMiss,
                              int32_t limit) {
    // Rejects a spacing outside 1..8 or a non-positive circle with -99. mask is the 1/mf image,
    // and edges inside minR are excluded by SobelMasked.
    if (s < 1 || s > 8 || c.x <= 0 || c.y <= 0 || c.r <= 0) return -99;
    Gradient g(w, h);
    SobelMasked(img, w, h, s, &mask, limit, g, minR * minR, c.x, c.y, mf);
    Normalise(g, 2, false);
    Plane sum(maxR + 1, 0), count(maxR + 1, 0);
    for (int32_t y = s; y <= h - 1 - s; ++y)
        for (int32_t x = s; x <= w - 1 - s; ++x) {
            const int32_t i = y * w + x;
            if (g.mag[i] == 0) continue;
            const int32_t dx = x - c.x, dy = y - c.y, O = dx * dx + dy * dy;
            // Only the side sectors, |dy| at most 2|dx|, between minR and maxR are used; O <=
            // maxR^2 keeps the rounded radius within the arrays.
            if (std::abs(dy) > 2 * std::abs(dx) || O < minR * minR || O > maxR * maxR) continue;
            const Radial r = MeasureRadial(x, y, c.x, c.y, g.gx[i], g.gy[i]);
            const int32_t ax = std::abs(dx), ay = std::abs(dy);
            // The tolerance widens toward the horizontal: O / 16 when |dy| > |dx|, O / 9 while
            // |dx| < 2|dy|, O / 4 beyond.
            const int32_t tol = ay > ax ? O / 16 : (ax < 2 * ay ? O / 9 : O / 4);
            if (r.miss < tol && r.miss < maxMiss * maxMiss) {
                sum[r.P] += g.mag[i];
                count[r.P] += 1;
            }
        }
    // Each radius scores magnitude sum times count, capped at INT32_MAX; radii farther than minR /
    // 2 from 2 minR are then scaled by (minR / 2) / d: minR = 50 leaves 100 alone and multiplies
    // 140 by 25 / 40.
    for (int32_t r = minR; r <= maxR; ++r)
        sum[r] = static_cast<int32_t>(std::min<int64_t>(int64_t{sum[r]} * count[r], INT32_MAX));
    for (int32_t r = 1; r <= maxR; ++r) {
        const int32_t d = std::abs(2 * minR - r);
        if (d > minR / 2) sum[r] = static_cast<int32_t>(int64_t{sum[r]} * (minR / 2) / d);
    }
    // The peak of the profile smoothed with radius 10 is the iris radius; the centre stays the
    // pupil's.
    c.r = ProfilePeak(sum, maxR + 1, 10).index;
    return 0;
}

// ---- The circle stage ----

inline int32_t ReflectionLevel(const Bytes& small, int32_t sw, int32_t sh) {
    // After smoothing the histogram, scans down from 255 past sparse levels (20 pixels or fewer),
    // then through the run of populated ones. Its lower end T is returned only when the run holds
    // under a tenth of the pixels and T is above 240; otherwise 256, which no byte exceeds, so
    // SobelMasked then skips nothing for brightness.
    Plane hist(256, 0);
    for (uint8_t v : small) ++hist[v];
    SmoothProfile(hist, 256, 8);
    int32_t level = 255;
    while (level > 0 && hist[level] <= 20) --level;
    int64_t run = 0;
    while (level > 0 && hist[level] > 20) run += hist[level--];
    const int32_t T = level;  // 0 when the run reaches level 0
    return run < (sw * sh) / 10 && T > 240 ? T : 256;
}

// Every f-th pixel from (1, 1): a (w / f) x (h / f) image.
inline Bytes Subsample(const Bytes& image, int32_t w, int32_t h, int32_t f) {
    const int32_t sw = w / f, sh = h / f;
    Bytes small(size_t(sw) * sh);
    for (int32_t y = 0; y < sh; ++y)
        for (int32_t x = 0; x < sw; ++x) small[y * sw + x] = image[(y * f + 1) * w + x * f + 1];
    return small;
}

// The box of `half` around (px, py), clipped to the image, smoothed and with its reflections
// filled in: what the boundary refinement works on.
struct PupilCrop {
    int32_t x0, y0, w, h;
    Bytes pixels;
};
// The box spans px - half up to, not including, px + half, clipped at both ends, so crop
// coordinates are offset by (x0, y0). The mask from InpaintReflections is discarded; only the
// filled pixels are kept.
inline PupilCrop CutPupilCrop(const Bytes& image, int32_t width, int32_t height, int32_t px,
                              int32_t py, int32_t half) {
    PupilCrop c;
    c.x0 = std::max(0, px - half);
    c.y0 = std::max(0, py - half);
    c.w = std::min(px + half, width - 1) - c.x0;
    c.h = std::min(py + half, height - 1) - c.y0;
    c.pixels.resize(size_t(c.w) * c.h);
    for (int32_t y = 0; y < c.h; ++y)
        for (int32_t x = 0; x < c.w; ++x)
            c.pixels[y * c.w + x] = image[(c.y0 + y) * width + c.x0 + x];
    Convolve(c.pixels, c.w, c.h, kSmooth3, 3, false);
    InpaintReflections(c.pixels, c.w, c.h, 30, 4);
    return c;
}

// rc is 0 on success; irisX and irisY repeat the pupil centre.
struct Circles {
    int32_t rc;
    int32_t pupilX, pupilY, pupilRadius, irisX, irisY, irisRadius;
};

inline Circles LocatePupilAndIris(const Bytes& image, int32_t width, int32_t height, bool fine) {
    const int32_t f = fine ? 2 : 3, rmin = 5;
    const int32_t failRadius = fine ? 3 : 5, margin = fine ? 7 : 12, minRefine = fine ? 9 : 15;
    const int32_t irisFloor = fine ? 30 : 50, irisMargin = fine ? 15 : 24;
    const int32_t sw = width / f, sh = height / f;
    Bytes small = Subsample(image, width, height, f);
    // The reflection level is read before SuppressReflections changes small.
    const int32_t reflectionLevel = ReflectionLevel(small, sw, sh);
    Circles out{};
    // Too small when a third of the shorter side is below rmin + 2, that is 7 pixels.
    if (std::min(sw, sh) / 3 < rmin + 2) return out.rc = -6, out;
    SuppressReflections(small, sw, sh);
    const int32_t rmax = std::min(sw, sh) / 3;
    const CoarseResult coarse = FindPupilCoarse(small, sw, sh, f, rmin, rmax, rmax, 255);
    if (coarse.rc < 0) return out.rc = coarse.rc, out;
    // Subsampled coordinates map back as c * f + 1, matching Subsample's start at (1, 1).
    int32_t px = coarse.circle.x * f + 1, py = coarse.circle.y * f + 1;
    int32_t pr = coarse.circle.r * f + 1;
    // The crop half-size is the larger of pr + margin and 4 pr / 3.
    const int32_t half = std::max(pr + margin, 4 * pr / 3);
    const PupilCrop crop = CutPupilCrop(image, width, height, px, py, half);
    Circle pupil{px - crop.x0, py - crop.y0, pr};
    // Refined in crop coordinates with radii from minRefine to half and a miss limit of 24, then
    // shifted back.
    const int32_t rc = RefinePupilBoundary(crop.pixels, crop.w, crop.h, pupil, minRefine, half, 24);
    if (rc < 0) return out.rc = rc, out;
    px = pupil.x + crop.x0;
    py = pupil.y + crop.y0;
    pr = pupil.r;
    // From here the refined pupil fills both circles, so later failures still report it.
    out = {0, px, py, pr, px, py, pr};
    if (pr <= failRadius) return out.rc = -5, out;
    // Fine, pr = 40: min(55, 52) = 52, above the floor of 30.
    const int32_t minIris = std::max(irisFloor, std::min(pr + irisMargin, 13 * pr / 10));
    Circle iris{px, py, pr};
    // Iris search on the full image with spacing 2, using the rewritten small image as mask at
    // factor f and the reflection level as brightness limit.
    const int32_t irc = FindIrisRadius(image, small, f, width, height, 2, iris, minIris,
                                       std::min(width, height) / 2, 24, reflectionLevel);
    if (irc < 0) return out.rc = irc, out;
    out.irisRadius = iris.r;
    // Valid only when the pupil centre lies in the image and the iris radius is at least pr + 10.
    const bool valid = px >= 0 && px <= width - 1 && py >= 0 && py <= height - 1 && pr >= 0 &&
                       pr <= width && pr + 10 <= out.irisRadius;
    out.rc = valid ? 0 : -5;
    return out;
}

}  // namespace voq3::model
