/*
 * Three measurements are modelled on an image read row by row with width w. FindGlint votes, on a
 * grid of every fourth pixel, for the bright spot that strong gradients point into. Sharpness
 * compares steep and wide steps along radial profiles taken with an integer sine table.
 * VerifyPupilRegion samples a polar grid, gets a threshold from HistogramThreshold (which filters
 * the cumulative histogram through ConvolveProfile) and judges its dark components by how near the
 * centre they reach. The functions share no state.
 */
#pragma once
// Plain models of the measurements made after the code: glint, pupil-edge sharpness and the
// pupil-region verification, a second writing of their rules for the exact-output tests (tables
// computed here from their rules). None of it calls or borrows the engine's code or tables.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "LocalisationModel.h"

namespace voq3::model {

// Coordinates are grid cells of FindGlint's quarter-resolution grid; step is the jump (1 or 2)
// that found the cell; the -1 defaults are returned when no cell got a vote.
struct Glint {
    int32_t x = -1, y = -1, step = -1, strength = 0;
};

inline Glint FindGlint(const Bytes& img, int32_t w, int32_t h) {
    Glint g;
    // Grid cell (r, c) is pixel (4r, 4c); the 23-cell margin keeps every read, including the ±5
    // corners and ±2 jumps, inside the grid.
    const int32_t gw = w / 4, gh = h / 4;
    std::vector<int64_t> acc(size_t(8) * std::max(gw, 0), 0);
    auto P = [&](int32_t r, int32_t c) { return int32_t{img[size_t(4 * r) * w + 4 * c]}; };
    for (int32_t gy = 23; gy <= gh - 24; ++gy) {
        for (int32_t gx = 23; gx <= gw - 24; ++gx) {
            const int32_t L = P(gy, gx - 1), R = P(gy, gx + 1), U = P(gy - 1, gx),
                          D = P(gy + 1, gx);
            const int32_t corner = std::max(
                {P(gy - 5, gx - 5), P(gy - 5, gx + 5), P(gy + 5, gx - 5), P(gy + 5, gx + 5)});
            // A candidate needs a 4-neighbour at 252 or above while all four corners 5 cells out
            // stay below 252, so it sits beside a small bright spot.
            if (std::max({L, R, U, D}) < 252 || corner >= 252) continue;
            const int32_t dh = R - L, dv = D - U, m = dh * dh + dv * dv;
            // Only gradients longer than 80 count, since m is the squared length.
            if (m <= 6400) continue;
            const int32_t q = int32_t(FloorSqrt(uint64_t(m)));
            int64_t weight = m;
            if (std::abs(gy - gh / 2) < 50 && std::abs(gx - gw / 2) < 50) weight *= 4;
            for (int32_t n : {2, 1}) {
                // The jump follows the gradient direction scaled to n cells: dh 60, dv 80 give q
                // 100, and n = 2 lands at (gx + 1, gy + 1). The two-cell jump is tried first, and
                // the loop stops at the first bright landing.
                const int32_t tx = gx + (n * dh) / q, ty = gy + (n * dv) / q;
                if (P(ty, tx) < 252) continue;
                // Targets lie within two rows of gy, so eight rows indexed by ty % 8 are enough
                // for the votes.
                int64_t& cell = acc[size_t(ty % 8) * gw + tx];
                cell += weight;
                // Strictly greater, so on equal strength the cell that reached it first stays.
                if (cell > g.strength) g = {tx, ty, n, int32_t(cell)};
                break;
            }
        }
        // Row gy - 2 can no longer be reached by later rows, so its slot is zeroed before row gy +
        // 6 reuses it.
        std::fill_n(acc.begin() + size_t(((gy - 2) % 8 + 8) % 8) * gw, gw, 0);
    }
    return g;
}

// A 256-step circle: values are round(127 sin) over the first half, with entries 5 and 123 set to
// 15, and negated over the second half.
inline int32_t Sin8(int32_t a) {
    auto T = [](int32_t i) {
        return (i == 5 || i == 123) ? 15 : int32_t(std::lround(127 * std::sin(M_PI * i / 128)));
    };
    // Folds any angle, negative ones included, into 0..255.
    const int32_t u = ((a % 256) + 256) % 256;
    return u < 128 ? T(u) : -T(u - 128);
}
inline int32_t Cos8(int32_t a) {
    // A quarter turn is 64 steps.
    return Sin8(a + 64);
}

// Samples outside the image take the nearest border pixel.
inline int32_t Sharpness(const Bytes& img, int32_t w, int32_t h, int32_t px, int32_t py, int32_t pr,
                         int32_t angle) {
    // Entries are stored angle by angle, 32 radii per angle, from pr - 15 to pr + 16, for 192
    // angles centred on angle.
    std::vector<int32_t> strip;
    for (int32_t a = angle - 96; a <= angle + 95; ++a)
        for (int32_t r = pr - 15; r <= pr + 16; ++r) {
            const int32_t x = std::clamp(px + (Cos8(a) * r) / 127, 0, w - 1);
            const int32_t y = std::clamp(py + (Sin8(a) * r) / 127, 0, h - 1);
            strip.push_back(img[size_t(y) * w + x]);
        }
    int32_t count = 0;
    int64_t sumWide = 0, sumLocal = 0;
    for (int32_t k = 0; k < 32; ++k) {
        // Windows start 192 entries apart, that is, at every sixth angle's profile.
        const int32_t* W = strip.data() + 192 * k;
        int32_t bestLocal = 0, bestWide = 0;
        for (int32_t j = 4; j <= 30; ++j) {
            const int32_t wide = W[j + 4] - W[j - 4];
            // A position only counts where the step over ±4 samples rises by at least 5; of these,
            // the one with the largest rise over ±1 sample wins.
            if (wide < 5) continue;
            const int32_t local = W[j + 1] - W[j - 1];
            if (local > bestLocal) {
                bestLocal = local;
                bestWide = wide;
            }
        }
        if (bestWide > 0) {
            ++count;
            sumWide += bestWide;
            sumLocal += bestLocal;
        }
    }
    // At least 31 of the 32 windows must hold a rising edge; the result is the local rise as a
    // percentage of the wide rise, e.g. 20 against 40 gives 50.
    return count > 30 ? int32_t(sumLocal * 100 / sumWide) : 0;
}

// ---- Pupil-region verification ----

inline const int32_t kD16[16] = {-11, -34, -89, -198, -375, -607, -835, -980,
                                 980, 835, 607, 375,  198,  89,   34,   11};
inline const int32_t kD64Upper[32] = {999, 990, 972, 946, 912, 872, 826, 775, 721, 664, 607,
                                      549, 492, 438, 385, 336, 291, 249, 212, 178, 149, 123,
                                      101, 82,  66,  52,  41,  32,  25,  19,  15,  11};

// The profile with its end values repeated beyond both ends.
inline std::vector<int32_t> ConvolveProfile(const std::vector<int32_t>& in, const int32_t* taps,
                                            int32_t L, int32_t S) {
    // The input must hold 256 entries; output k weighs input k - L/2 + i by tap i, and the right
    // shift floors negative sums.
    std::vector<int32_t> out(256);
    for (int32_t k = 0; k < 256; ++k) {
        int64_t sum = 0;
        for (int32_t i = 0; i < L; ++i)
            sum += int64_t{taps[i]} * in[std::clamp(k - L / 2 + i, 0, 255)];
        out[k] = int32_t(sum >> S);
    }
    return out;
}

// 0 with the threshold, or the failure code.
inline int32_t HistogramThreshold(const std::vector<int32_t>& hist, int32_t& t) {
    std::vector<int32_t> C(256);
    for (int32_t k = 0; k < 256; ++k) {
        int32_t n = 0;
        // C[k] counts the values 1 to k + 1, so bin 0 never counts and C[255] equals C[254], the
        // full total.
        for (int32_t v = 1; v <= std::min(k + 1, 255); ++v) n += hist[v];
        C[k] = n;
    }
    auto first = [&](int64_t permille) {
        for (int32_t k = 0; k < 256; ++k)
            if (C[k] > int64_t{C[255]} * permille / 1000) return k;
        // -1 when the total is 0, which then fails the spread test with -51.
        return -1;
    };
    const int32_t k1 = first(10), k2 = first(900), k3 = first(980);
    if (k2 - k1 < 16) return -51;
    int32_t d64[64];
    // The 64 taps are the 32 given values mirrored with their signs flipped about the middle.
    for (int32_t i = 0; i < 32; ++i) {
        d64[32 + i] = kD64Upper[i];
        d64[31 - i] = -kD64Upper[i];
    }
    const std::vector<int32_t> F1 = ConvolveProfile(C, kD16, 16, 8);
    const std::vector<int32_t> F2 = ConvolveProfile(F1, kD16, 16, 8);
    const std::vector<int32_t> F3 = ConvolveProfile(F2, d64, 64, 10);
    int32_t p = 0, run = 0;
    bool accepted = false;
    // p becomes the start of the first run of four negative values between k1 and k3; if none is
    // found, p stays at the last run begun, or 0.
    for (int32_t j = k1; j < k3 && !accepted; ++j) {
        if (F3[j] < 0) {
            if (run == 0) p = j;
            if (++run >= 4) accepted = true;
        } else {
            run = 0;
        }
    }
    int32_t d = -1;
    for (int32_t i = p; i < 256; ++i)
        if (F3[i] > 0) {
            d = i - p;
            break;
        }
    if (d < 0) return -59;
    // The threshold moves half the weighted centroid of F3 from p to its first positive value:
    // eight values of -1 then +1 give s -7, m -27, c 2, t = p + 1.
    int64_t s = 0, m = 0;
    for (int32_t i = 0; i <= d; ++i) {
        s += F3[p + i];
        m += int64_t{i + 1} * F3[p + i];
    }
    if (s == 0) return -59;
    const int32_t c = int32_t(m / s - 1);
    // The cast keeps only the low 8 bits of the sum.
    t = uint8_t(p + c / 2);
    return 0;
}

inline int32_t VerifyPupilRegion(const Bytes& img, int32_t w, int32_t h, int32_t px, int32_t py,
                                 int32_t ir) {
    // The centre is snapped to the grid of step, roughly a 25th of ir, and the radii 0 to 20 are
    // counted in steps.
    const int32_t step = std::max(1, ir / 25);
    const int32_t cx = px / step, cy = py / step;
    std::vector<int32_t> polar(32 * 21), hist(256, 0);
    // Angles k·π/32 cover half a turn; row 31 - k stores angle k, and samples outside the image
    // count as 255 both in the grid and in the histogram.
    for (int32_t k = 31; k >= 0; --k)
        for (int32_t r = 0; r <= 20; ++r) {
            const int32_t dx = int32_t(std::lround(r * std::cos(k * M_PI / 32)));
            const int32_t dy = int32_t(std::lround(r * std::sin(k * M_PI / 32)));
            const int32_t x = (cx + dx) * step, y = (cy + dy) * step;
            const int32_t v = (x < 0 || x >= w || y < 0 || y >= h) ? 255 : img[size_t(y) * w + x];
            polar[(31 - k) * 21 + r] = v;
            ++hist[v];
        }
    int32_t t = 0;
    if (const int32_t rc = HistogramThreshold(hist, t); rc != 0) return rc;
    // 8-connected dark components, by flood fill.
    std::vector<int32_t> label(32 * 21, 0);
    int32_t next = 0;
    // Slot 0 stands for unlabelled samples; each new component pushes its own flag.
    std::vector<bool> atRim(1, false);
    for (int32_t i = 0; i < 32 * 21; ++i) {
        if (polar[i] > t || label[i] != 0) continue;
        atRim.push_back(false);
        std::vector<int32_t> todo{i};
        label[i] = ++next;
        while (!todo.empty()) {
            const int32_t j = todo.back();
            todo.pop_back();
            // Radius 20 is the outer rim of the grid; angle rows do not wrap from 31 back to 0.
            if (j % 21 == 20) atRim[next] = true;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int32_t y = j / 21 + dy, x = j % 21 + dx;
                    if (y < 0 || y >= 32 || x < 0 || x >= 21) continue;
                    const int32_t n = y * 21 + x;
                    if (polar[n] <= t && label[n] == 0) {
                        label[n] = next;
                        todo.push_back(n);
                    }
                }
        }
    }
    // A is the smallest radius reached by components off the rim, Ao by those touching it; 21
    // means none.
    int32_t A = 21, Ao = 21;
    for (int32_t i = 0; i < 32 * 21; ++i) {
        if (label[i] == 0) continue;
        int32_t& first = atRim[label[i]] ? Ao : A;
        first = std::min(first, i % 21);
    }
    // Passes only when an inner component reaches at least two radii nearer the centre than any
    // rim component, so no dark samples, or only rim ones, give -54.
    return A >= Ao - 1 ? -54 : 0;
}

}  // namespace voq3::model
