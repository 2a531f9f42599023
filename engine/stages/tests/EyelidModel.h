/*
 * LocateEyelids subsamples the image, and ExtractLidEdges smooths it, takes normalised Sobel edges
 * and discards those whose distance or direction does not fit a lid around the given pupil and
 * iris. FitLids then picks a row band per lid and passes weighted edge pixels to FitParabola,
 * whose 3 x 3 normal equations Solve eliminates exactly in 128-bit integers. LidRow evaluates the
 * fixed-point curves, both for the final range check and in QualityWord and MaskedCrop. Curves are
 * fitted in subsampled pixels and rescaled before return, so later stages take full-resolution
 * coordinates. All functions are free inline functions and share no state between calls.
 */
#pragma once
// Plain models of the stages that read the circles: eyelids, quality word and the two eye
// images, a second writing of their rules for the exact-output tests (see LocalisationModel.h
// for the shared primitives). None of it calls or borrows the engine's code.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "LocalisationModel.h"

namespace voq3::model {

// Signed 128-bit integer for the normal-equation sums and the fraction-free elimination, whose
// products of products exceed 64 bits; __extension__ keeps strict-standard builds from warning
// about the non-standard type.
__extension__ typedef __int128 Wide;

// A fitted lid: present is nonzero once FitParabola has filled it, and c0, c1, c2 are the
// constant, linear and quadratic coefficients scaled by 2^5, 2^13 and 2^21, the scales Solve gives
// its solutions 0, 1 and 2. LidRow brings all three terms to 2^13 before dropping the scale.
struct Curve {
    int32_t present, c0, c1, c2;
};
struct Lids {
    Curve upper, lower;
};

// Keeps the low 32 bits as a signed value, reproducing the wrap of 32-bit two's-complement
// arithmetic; for example Wrap(2^31) is INT32_MIN.
inline int32_t Wrap(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Shift form: 32-bit signed arithmetic, arithmetic shifts.
inline int32_t LidRow(const Curve& c, int32_t x) {
    // lim decides the grouping: while x*x*|c2| stays below 2^30 the expanded form is used,
    // otherwise x is factored out so the x*c2 product is shifted before the second multiplication.
    // The two groupings round differently, so the switch point is part of the output. For c2 =
    // 1024, lim is 2^20 and columns up to 1023 use the expanded form.
    const int64_t lim = c.c2 != 0 ? (int64_t{1} << 30) / std::abs(int64_t{c.c2}) : int64_t{1} << 30;
    int32_t v;
    if (int64_t{x} * x < lim)
        v = Wrap(int64_t{Wrap(int64_t{c.c0} * 256)} + int64_t{c.c1} * x +
                 (Wrap(int64_t{x} * x * c.c2) >> 8));
    else
        v = Wrap(int64_t{Wrap(int64_t{c.c0} * 256)} +
                 int64_t{x} * Wrap(int64_t{c.c1} + (Wrap(int64_t{x} * c.c2) >> 8)));
    // Worked example: c0 = 3200, c1 = c2 = 0 gives v = 819200 and row 100. The arithmetic shift
    // floors, so v = -1 gives row -1, where LidRowDiv gives 0.
    return v >> 13;
}

// Division form: both divisions truncate toward zero.
inline int32_t LidRowDiv(const Curve& c, int32_t x) {
    // Same polynomial as LidRow, with an unsigned limit of 2^31 / |c2| compared against x*x cut to
    // 32 unsigned bits, and with the quadratic term divided by 256 rather than shifted.
    const uint32_t mag = static_cast<uint32_t>(std::abs(int64_t{c.c2}));
    const uint32_t lim = c.c2 != 0 ? (uint32_t{1} << 31) / mag : uint32_t{1} << 31;
    int32_t v;
    if (uint32_t(int64_t{x} * x) < lim)
        v = Wrap(int64_t{Wrap(int64_t{c.c0} * 256)} + Wrap(int64_t{x} * x * c.c2) / 256 +
                 int64_t{c.c1} * x);
    else
        v = Wrap(int64_t{Wrap(int64_t{c.c0} * 256)} +
                 int64_t{x} * Wrap(int64_t{c.c1} + Wrap(int64_t{x} * c.c2) / 256));
    // Truncating division: v = -1 gives row 0 here but -1 in LidRow.
    return v / 8192;
}

// Box mean over the (2r+1) x (2r+1) window clipped at the image edges, read from an untouched copy
// so each output depends only on the input; a corner pixel with r = 1 averages 4 pixels. Results
// are floored at 1, so no pixel becomes 0.
inline void BoxSmooth(Bytes& img, int32_t w, int32_t h, int32_t r) {
    const Bytes before = img;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int32_t sum = 0, n = 0;
            for (int32_t yy = std::max(0, y - r); yy <= std::min(h - 1, y + r); ++yy)
                for (int32_t xx = std::max(0, x - r); xx <= std::min(w - 1, x + r); ++xx) {
                    sum += before[yy * w + xx];
                    ++n;
                }
            img[y * w + x] = static_cast<uint8_t>(std::max(1, sum / n));
        }
}

// Fraction-free elimination kept exact, solution k scaled by 2^(8k+5).
inline int32_t Solve(int32_t N, std::vector<std::vector<Wide>> A, std::vector<Wide> b,
                     std::vector<Wide>& a) {
    // Forward elimination replaces each lower row by A[p][p] times itself minus A[r][p] times the
    // pivot row, keeping every entry an exact integer; back substitution divides once per unknown,
    // adding half the pivot to round. A zero pivot during elimination becomes -1 so the pass
    // continues; a zero diagonal at back substitution, including the last one, which is never
    // replaced, returns -1.
    a.assign(N, 0);
    for (int32_t p = 0; p <= N - 2; ++p) {
        if (A[p][p] == 0) A[p][p] = -1;
        for (int32_t r = p + 1; r < N; ++r) {
            const Wide f = A[r][p];
            for (int32_t c = 0; c < N; ++c) A[r][c] = c <= p ? 0 : A[p][p] * A[r][c] - f * A[p][c];
            b[r] = A[p][p] * b[r] - f * b[p];
        }
    }
    for (int32_t k = N - 1; k >= 0; --k) {
        if (A[k][k] == 0) return -1;
        Wide s = b[k];
        // a[j] carries 2^(8j+5), so shifting by that scale returns each known term to the units of
        // b before it is subtracted.
        for (int32_t j = k + 1; j < N; ++j) s -= (A[k][j] * a[j]) >> (8 * j + 5);
        a[k] = (s * (Wide{1} << (8 * k + 5)) + (A[k][k] >> 1)) / A[k][k];
    }
    return 0;
}

inline int32_t FitParabola(const std::vector<int32_t>& xs, const std::vector<int32_t>& ys,
                           Curve& out) {
    // Builds the least-squares normal equations for y = a0 + a1 x + a2 x^2: S[k] sums x^k for k up
    // to 4 and R[k] sums x^k y, so A[r][c] = S[r+c]. With no points all sums are zero and Solve
    // returns -1 at the last pivot.
    std::vector<Wide> S(5, 0), R(3, 0);
    for (size_t i = 0; i < xs.size(); ++i) {
        Wide p = 1;
        for (int32_t k = 0; k <= 4; ++k) {
            S[k] += p;
            if (k <= 2) R[k] += p * ys[i];
            p *= xs[i];
        }
    }
    std::vector<std::vector<Wide>> A(3, std::vector<Wide>(3));
    for (int32_t r = 0; r < 3; ++r)
        for (int32_t c = 0; c < 3; ++c) A[r][c] = S[r + c];
    std::vector<Wide> a;
    if (Solve(3, A, R, a) != 0) return -1;
    // Each scaled coefficient is cut to its low 32 bits, wrapping like the 32-bit arithmetic of
    // LidRow.
    out = {1, int32_t(uint32_t(uint64_t(a[0]))), int32_t(uint32_t(uint64_t(a[1]))),
           int32_t(uint32_t(uint64_t(a[2])))};
    return 0;
}

// E is the pruned edge-magnitude plane and is cleared further here. Nonzero interior pixels are
// split at row py into an upper and a lower set, whose means become the weighting unit of each
// fit. A lid that fails the size tests below, or has 20 or fewer pixels above its mean, keeps the
// curve it was given.
inline int32_t FitLids(Plane& E, int32_t w, int32_t h, int32_t py, int32_t ir, Lids& lids) {
    int64_t sumU = 0, nU = 0, sumL = 0, nL = 0;
    for (int32_t y = 2; y <= h - 3; ++y)
        for (int32_t x = 2; x <= w - 3; ++x) {
            const int32_t v = E[y * w + x];
            if (v == 0) continue;
            if (y < py) {
                sumU += v;
                ++nU;
            } else {
                sumL += v;
                ++nL;
            }
        }
    const int64_t meanU = nU > 0 ? sumU / nU : 0, meanL = nL > 0 ? sumL / nL : 0;
    // Per lid: sum E along each row of a band of up to ir rows next to py (above it for the upper
    // lid, from py down for the lower), smooth that profile, and grow a window from its peak
    // toward the larger neighbour until it holds more than three quarters of the total; band rows
    // outside the window are cleared before fitting.
    auto lid = [&](bool upper, Curve& out) -> int32_t {
        const int64_t mean = upper ? meanU : meanL;
        const int32_t first = upper ? std::max(0, py - ir) : py;
        const int32_t end = upper ? py : std::min(h - 1, py + ir);
        // P has ir entries; where the band is clipped by the image the unused tail stays 0 until
        // SmoothProfile lifts every entry to at least 1.
        Plane P(ir, 0);
        for (int32_t i = first; i < end; ++i)
            for (int32_t x = 2; x <= w - 3; ++x) P[i - first] += E[i * w + x];
        SmoothProfile(P, ir, 1);
        int32_t k = 0;
        int64_t T = 0;
        for (int32_t i = 0; i < ir; ++i) {
            T += P[i];
            if (P[i] > P[k]) k = i;
        }
        int32_t l = 1, r = 1;
        int64_t acc = 0;
        bool stopped = false;
        for (int32_t n = 0; n < ir - 1; ++n) {
            // A side contributes 0 once it reaches the profile end; ties go to the right.
            const int32_t left = l < k ? P[k - l] : 0;
            const int32_t right = r < ir - k - 1 ? P[k + r] : 0;
            if (left > right) {
                acc += left;
                ++l;
            } else {
                acc += right;
                ++r;
            }
            if (acc > (3 * T) / 4) {
                stopped = true;
                break;
            }
        }
        // If the total is never passed the window spans the whole profile, which still clears band
        // rows 0 and ir - 1.
        if (!stopped) {
            l = k;
            r = ir - k - 1;
        }
        // Rows strictly between k - l and k + r survive: k = 5, l = 3, r = 2 keeps band rows 3 to
        // 6.
        for (int32_t i = first; i < end; ++i)
            if (i - first <= k - l || i - first >= k + r)
                for (int32_t x = 2; x <= w - 3; ++x) E[i * w + x] = 0;
        std::vector<int32_t> xs, ys;
        int32_t counted = 0;
        // The fit scans rows 2 to py - 3 for the upper lid and py to h - 3 for the lower; rows
        // beyond the band were not cleared by the window step and still take part.
        const int32_t y0 = upper ? 2 : py, y1 = upper ? py - 3 : h - 3;
        for (int32_t y = y0; y <= y1; ++y)
            for (int32_t x = 2; x <= w - 3; ++x) {
                const int32_t v = E[y * w + x];
                // Each pixel above the mean enters the fit v / mean times, a weight by strength:
                // with mean 60, v = 130 is added twice and v = 60 not at all. The mean is above 40
                // whenever this runs, so the division is defined.
                if (v <= mean) continue;
                for (int64_t c = 0; c < v / mean; ++c) {
                    xs.push_back(x);
                    ys.push_back(y);
                }
                ++counted;
            }
        // More than 20 distinct pixels are needed; otherwise the lid is left as given and 0 is
        // returned.
        if (counted > 20) return FitParabola(xs, ys, out);
        return 0;
    };
    // Each lid is tried only when its half has a mean above 40 and more than 40 nonzero pixels; a
    // Solve failure (-1) is passed up.
    if (meanU > 40 && nU > 40) {
        const int32_t rc = lid(true, lids.upper);
        if (rc < 0) return rc;
    }
    if (meanL > 40 && nL > 40) {
        const int32_t rc = lid(false, lids.lower);
        if (rc < 0) return rc;
    }
    return 0;
}

// img is smoothed in place. The Sobel limit of 255 admits any brightness from 10 up, and Normalise
// leaves gx, gy as unit vectors times 32768.
inline int32_t ExtractLidEdges(Bytes& img, int32_t w, int32_t h, int32_t px, int32_t py, int32_t pr,
                               int32_t ir, Lids& lids) {
    BoxSmooth(img, w, h, 1);
    Gradient g(w, h);
    Sobel(img, w, h, 255, g);
    Normalise(g, 2, false);
    Plane& E = g.mag;
    for (int32_t y = 1; y <= h - 2; ++y)
        for (int32_t x = 1; x <= w - 2; ++x) {
            const int32_t i = y * w + x;
            if (E[i] == 0) continue;
            const int32_t d2 = (x - px) * (x - px) + (y - py) * (y - py);
            // Edges closer than two thirds of the pupil radius or farther than ir + 4 + pr / 10
            // from the pupil centre are dropped.
            const int32_t outer = ir + 4 + pr / 10, inner = (2 * pr) / 3;
            if (d2 > outer * outer || d2 < inner * inner) {
                E[i] = 0;
                continue;
            }
            // Reference point 1.5 ir on the far side of the pupil: below it for pixels on or above
            // py, above it for pixels below. (u, v) is the pixel's offset from that point plus q
            // times its unit gradient, small when the gradient points back at the reference;
            // pixels where it lies farther than about q / 3 are dropped.
            const int32_t ry = y <= py ? py + (3 * ir) / 2 : py - (3 * ir) / 2;
            const int32_t q2 = (x - px) * (x - px) + (y - ry) * (y - ry);
            const int32_t q = RoundSqrt(q2);
            const int32_t u = (x - px) + ((g.gx[i] * q) >> 15);
            const int32_t v = (y - ry) + ((g.gy[i] * q) >> 15);
            if (u * u + v * v > q2 / 9) E[i] = 0;
        }
    // C is a snapshot, so clearing a pixel in this pass does not change the test for its
    // neighbours. t is the weighted edge mass two rows above minus two rows below; above py a
    // pixel needs t >= 0, at or below py t <= 0.
    const Plane C = E;
    for (int32_t y = 2; y <= h - 3; ++y)
        for (int32_t x = 2; x <= w - 3; ++x) {
            const int32_t i = y * w + x;
            if (E[i] == 0) continue;
            auto c = [&](int32_t yy, int32_t xx) { return C[yy * w + xx]; };
            const int32_t t = c(y - 2, x - 2) + 2 * c(y - 2, x) + c(y - 2, x + 2) -
                              c(y + 2, x - 2) - 2 * c(y + 2, x) - c(y + 2, x + 2);
            if ((y < py && t < 0) || (y >= py && t > 0)) E[i] = 0;
        }
    // Clears the ring around the pupil boundary, distance within pr plus or minus (pr / 10 + 2):
    // pr = 20 clears 16 < d < 24. Below the pupil, pixels outside that ring and more than twice as
    // far sideways as down are also cleared.
    const int32_t a = pr - pr / 10 - 2, b = pr + pr / 10 + 2;
    for (int32_t y = 2; y <= h - 3; ++y)
        for (int32_t x = 2; x <= w - 3; ++x) {
            const int32_t i = y * w + x;
            if (E[i] == 0) continue;
            const int32_t d2 = (x - px) * (x - px) + (y - py) * (y - py);
            if (a * a < d2 && d2 < b * b) E[i] = 0;
            if (y > py && std::abs(x - px) > 2 * (y - py) && d2 > b * b) E[i] = 0;
        }
    const int32_t rc = FitLids(E, w, h, py, ir, lids);
    if (rc < 0) return rc;
    // Each column within ir of px that lies in the image is checked: the upper curve must stay at
    // rows 0 to py + pr - 1 and below h, the lower at rows from max(0, py - pr) up to h - 1. One
    // failing column clears both curves and still returns 0, so a bad fit yields no lids rather
    // than an error.
    for (int32_t x = px - ir; x <= px + ir; ++x) {
        if (x < 0 || x > w - 1) continue;
        bool fail = false;
        if (lids.upper.present != 0) {
            const int32_t row = LidRow(lids.upper, x);
            fail = row < 0 || row >= py + pr || row >= h;
        }
        if (!fail && lids.lower.present != 0) {
            const int32_t row = LidRow(lids.lower, x);
            fail = row < 0 || row < py - pr || row >= h;
        }
        if (fail) {
            lids = {};
            return 0;
        }
    }
    return 0;
}

// Runs on the image subsampled by 2 (fine) or 3, with all circle values divided to match. A curve
// y = a + b x + c x^2 in subsampled pixels becomes Y = s a + b X + c X^2 / s in full pixels, hence
// c0 times s, c1 unchanged and c2 divided by s, truncating.
inline int32_t LocateEyelids(const Bytes& image, int32_t width, int32_t height, bool fine,
                             int32_t px, int32_t py, int32_t pr, int32_t ir, Lids& lids) {
    const int32_t s = fine ? 2 : 3, w = width / s, h = height / s;
    Bytes small = Subsample(image, width, height, s);
    lids = {};
    const int32_t rc = ExtractLidEdges(small, w, h, px / s, py / s, pr / s, ir / s, lids);
    if (rc < 0) return rc;
    for (Curve* c : {&lids.upper, &lids.lower})
        if (c->present != 0) {
            c->c0 *= s;
            c->c2 /= s;
        }
    return rc;
}

// ---- Quality word ----

inline uint32_t QualityWord(const Bytes& image, int32_t width, int32_t height, int32_t px,
                            int32_t py, int32_t pr, int32_t ix, int32_t iy, int32_t ir,
                            const Lids& lids, int32_t& rc) {
    rc = 0;
    // With no iris radius the word is all ones and rc stays 0.
    if (ir <= 0) return 0xFFFFFFFFu;
    // hU and hL are the distances from the iris centre to each lid at column ix; a missing lid
    // counts as ir away.
    int32_t hU = ir, hL = ir;
    if (lids.upper.present) hU = iy - LidRow(lids.upper, ix);
    if (lids.lower.present) hL = LidRow(lids.lower, ix) - iy;
    int64_t V = 0, S = 0;
    // V counts pixels inside the iris disc, outside the pupil disc and between the lids, column by
    // column; S counts those of them at 250 or above.
    const int32_t x0 = ix - ir < 0 ? 0 : ix - ir + 1, x1 = std::min(ix + ir, width);
    for (int32_t x = x0; x < x1; ++x) {
        int32_t top = iy - ir < 0 ? 0 : iy - ir + 1;
        if (lids.upper.present) top = std::max(top, LidRow(lids.upper, x) + 1);
        int32_t bottom = std::min(iy + ir, height);
        if (lids.lower.present) bottom = std::min(bottom, LidRow(lids.lower, x));
        for (int32_t y = top; y < bottom; ++y)
            if ((x - ix) * (x - ix) + (y - iy) * (y - iy) < ir * ir &&
                (x - px) * (x - px) + (y - py) * (y - py) > pr * pr) {
                ++V;
                if (image[y * width + x] >= 250) ++S;
            }
    }
    // saturation is the percentage of counted pixels at 250 or above, or 255 when fewer than 100
    // were counted. occlusion is 100 minus 31 times the unsaturated visible share of the ring area
    // ir^2 - pr^2.
    const int32_t saturation = V < 100 ? 255 : int32_t(S * 100 / V);
    const int32_t occlusion = 100 + int32_t(((S - V) * 31) / (ir * ir - pr * pr));
    // 0 when the lid is ir or more from the centre, 50 when it passes through it: hU = ir / 2
    // gives 25.
    const int32_t upper = 50 - (std::min(hU, ir) * 50) / ir;
    const int32_t lower = 50 - (std::min(hL, ir) * 50) / ir;
    // Packs occlusion, saturation, lower and upper into bytes from the top; rc becomes -98 when
    // the top bit is set, for example when occlusion is 128 or more or negative.
    const int32_t word = Wrap((int64_t{occlusion} << 24) | (int64_t{saturation} << 16) |
                              (int64_t{lower} << 8) | upper);
    if (word < 0) rc = -98;
    return uint32_t(word);
}

// ---- Eye images ----

inline Bytes Crop(const Bytes& image, int32_t iw, int32_t ih, int32_t cx, int32_t cy, int32_t r,
                  int32_t ow, int32_t oh) {
    // Samples an ow x oh window centred on (cx, cy) in 16.16 fixed point with a step of r / 100
    // source pixels, so r source pixels span 100 output pixels; r = 150 gives step 98304, 1.5
    // pixels.
    Bytes out(size_t(ow) * oh);
    const int32_t step = r * 65536 / 100;
    const int32_t x0 = cx * 65536 - (ow / 2) * step, y0 = cy * 65536 - (oh / 2) * step;
    for (int32_t i = 0; i < oh; ++i)
        for (int32_t j = 0; j < ow; ++j) {
            const int32_t x = x0 + 128 + j * step, y = y0 + 128 + i * step;
            const int32_t ix = x >> 16, fx = (x >> 8) & 255, iy = y >> 16, fy = (y >> 8) & 255;
            uint8_t& o = out[i * ow + j];
            // Bilinear sampling reads the pixel to the right and below, so samples whose integer
            // part reaches the last row or column, or falls outside, are set to 128.
            if (ix < 0 || ix >= iw - 1 || iy < 0 || iy >= ih - 1) {
                o = 128;
                continue;
            }
            const int32_t p00 = image[iy * iw + ix], p01 = image[iy * iw + ix + 1];
            const int32_t p10 = image[(iy + 1) * iw + ix], p11 = image[(iy + 1) * iw + ix + 1];
            // fx and fy are 8-bit fractions; the four weights sum to 65536, so the shift by 16
            // returns to pixel scale.
            o = uint8_t(
                ((p01 * (256 - fy) + p11 * fy) * fx + (p00 * (256 - fy) + p10 * fy) * (256 - fx)) >>
                16);
        }
    return out;
}

inline Bytes MaskedCrop(const Bytes& image, int32_t iw, int32_t ih, int32_t cx, int32_t cy,
                        int32_t r, const Lids& lids, int32_t ow, int32_t oh) {
    // Works on a copy of image, so the caller's pixels are untouched.
    Bytes copy = image;
    // The weight map is padded by 3 on every side so the 7-tap kernel reads around each image
    // pixel without bounds checks; span writes in image coordinates and skips whatever falls off
    // the padded map.
    const int32_t mw = iw + 6, mh = ih + 6;
    std::vector<int32_t> map(size_t(mw) * mh, 0);
    auto span = [&](int32_t y, int32_t from, int32_t to) {  // image row y, columns from..to
        const int32_t row = y + 3;
        if (row < 0 || row >= mh) return;
        for (int32_t x = std::max(from + 3, 0); x <= std::min(to + 3, mw - 1); ++x)
            map[row * mw + x] = 1;
    };
    // Binomial taps summing to 64, so the 7 x 7 product sums to 4096 and a fully marked
    // neighbourhood gives sum = 4096. The blend keeps a pixel where sum is 4096, sets it to level
    // where sum is 0 and mixes in between.
    const int32_t b[7] = {1, 6, 15, 20, 15, 6, 1};
    auto smoothAndBlend = [&](int32_t level) {
        const std::vector<int32_t> before = map;
        for (int32_t y = 0; y < ih; ++y)
            for (int32_t x = 0; x < iw; ++x) {
                int32_t sum = 0;
                for (int32_t dy = -3; dy <= 3; ++dy)
                    for (int32_t dx = -3; dx <= 3; ++dx)
                        sum += before[(y + 3 + dy) * mw + x + 3 + dx] * b[dx + 3] * b[dy + 3];
                uint8_t& p = copy[y * iw + x];
                p = uint8_t((sum * p + (4096 - sum) * level) >> 12);
            }
    };
    // First pass: marks the disc of radius r around (cx, cy) and blends everything outside it
    // toward 200.
    for (int32_t y = cy - r + 1; y <= cy + r - 2; ++y) {
        const int32_t hh = int32_t(FloorSqrt(uint64_t(r * r - (y - cy) * (y - cy))));
        span(y, cx - hh, cx + hh - 1);
    }
    smoothAndBlend(200);
    std::fill(map.begin(), map.end(), 0);
    // Second pass marks the overlap of two discs of radius hh centred c below and c above (cx,
    // cy), widened horizontally by 10/9 and one pixel per side; r = 100 gives c = 120, hh = 227
    // and rows within 107 of cy.
    const int32_t c = 6 * r / 5, hh = 28 * c / 15 + 3;
    for (int32_t y = cy - (hh - c); y <= cy + (hh - c); ++y) {
        const int32_t d = std::abs(y - cy) + c;
        const int32_t half = int32_t(FloorSqrt(uint64_t(hh * hh - d * d))) * 10 / 9;
        span(y, cx - half - 1, cx + half + 1);
    }
    // Then clears the map on and above the upper lid curve and on and below the lower one, column
    // by column in padded coordinates, skipping columns whose curve row leaves the padded map;
    // everything no longer marked is blended toward 128.
    for (int32_t which = 0; which < 2; ++which) {
        const Curve& lid = which == 0 ? lids.upper : lids.lower;
        if (lid.present == 0) continue;
        for (int32_t col = 0; col < mw; ++col) {
            const int32_t row = LidRow(lid, col - 3) + 3;
            if (row < 0 || row > ih + 5) continue;
            for (int32_t y = which == 0 ? 0 : row; y <= (which == 0 ? row : mh - 1); ++y)
                map[y * mw + col] = 0;
        }
    }
    smoothAndBlend(128);
    // The crop is taken from the blended copy.
    return Crop(copy, iw, ih, cx, cy, r, ow, oh);
}

}  // namespace voq3::model
