/*
 * Models the engine's normalise-and-encode stage as plain, readable code for exact-output tests.
 * NormaliseAndEncode copies the image, MaskIrisRegion paints 255 over everything outside the iris
 * annulus or beyond the lids, FlattenIllumination removes a fitted brightness slope, and Unwrap
 * samples a 50 x 256 polar grid. Encode then records which grid points are valid, smooths,
 * stretches and contrast-enhances the grid, and runs the ten-filter bank into the 1408-byte code.
 * The value 255 marks an invalid pixel at every step, so each step either skips it or keeps it.
 */
#pragma once
// Plain models of normalisation and encoding: the masks, the plane fit, the rubber-sheet unwrap,
// and the encoder, its filter bank typed in here by hand. They are a second, independent writing
// of the same rules, so that the exact-output tests compare two implementations rather than the
// engine with itself: none of it calls or borrows the engine's code or tables.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "EyelidModel.h"

namespace voq3::model {

// One kernel: rows dy = -R..-1 for dx = -H..H, and the centre row for dx = 1..H; the rest follows
// from K(-dy, -dx) = -K(dy, dx).
struct Filter {
    int32_t R, H;
    // R rows of 2H + 1 values, read as upper[dy + R][dx + H] for dy = -R..-1.
    std::vector<std::vector<int32_t>> upper;
    // H values, read as centre[dx - 1] for dx = 1..H.
    std::vector<int32_t> centre;

    // Zero outside the (2R + 1) x (2H + 1) support. A lower row, or the left half of the centre
    // row, recurses once onto the mirrored point and negates it, so only stored entries are ever
    // read. The centre tap is zero. Example: K(1, 2) = -upper[R - 1][H - 2].
    int32_t operator()(int32_t dy, int32_t dx) const {
        if (std::abs(dy) > R || std::abs(dx) > H) return 0;
        if (dy > 0 || (dy == 0 && dx < 0)) return -(*this)(-dy, -dx);
        if (dy == 0) return dx == 0 ? 0 : centre[dx - 1];
        return upper[dy + R][dx + H];
    }
};

// Built on the first call as a function-local static and returned by reference. ApplyFilterBank
// reads entries 0..9, and entry f writes code block f.
inline const std::vector<Filter>& FilterBank() {
    static const std::vector<Filter> bank = {
        {5,
         5,
         {{190, -41, -349, -515, -381, 0, 381, 515, 349, 41, -190},
          {236, -50, -431, -637, -471, 0, 471, 637, 431, 50, -236},
          {278, -60, -509, -752, -556, 0, 556, 752, 509, 60, -278},
          {313, -67, -573, -846, -626, 0, 626, 846, 573, 67, -313},
          {336, -72, -615, -908, -672, 0, 672, 908, 615, 72, -336}},
         {688, 930, 630, 74, -344}},
        {4,
         6,
         {{185, 471, 644, 585, 279, -151, -516, -660, -551, -281, 0, 178, 222},
          {420, 609, 585, 296, -170, -612, -829, -731, -395, 0, 281, 370, 298},
          {513, 522, 279, -170, -648, -928, -867, -496, 0, 395, 551, 470, 261},
          {416, 236, -151, -612, -928, -918, -555, 0, 496, 731, 660, 389, 86}},
         {555, 867, 829, 516, 121, -177}},
        {5,
         5,
         {{-233, -86, 173, 434, 553, 448, 162, -160, -367, -388, -261},
          {-372, -299, -32, 337, 630, 685, 463, 82, -264, -428, -384},
          {-452, -509, -322, 82, 535, 805, 750, 410, -25, -344, -437},
          {-423, -638, -612, -279, 249, 725, 907, 723, 298, -130, -377},
          {-274, -620, -796, -641, -163, 431, 852, 905, 609, 162, -202}},
         {576, 877, 797, 444, 40}},
        {3,
         4,
         {{416, 68, -489, -570, 0, 570, 489, -68, -416},
          {531, 87, -624, -728, 0, 728, 624, -87, -531},
          {615, 101, -723, -843, 0, 843, 723, -101, -615}},
         {885, 759, -106, -645}},
        {8,
         11,
         {{297,  454,  553, 568, 487, 317, 83,  -174, -412, -585, -663, -634,
           -506, -306, -73, 150, 328, 433, 457, 407,  302,  170,  36},
          {384,  530,  604, 582, 457, 244, -24, -303, -542, -697, -739, -663,
           -485, -239, 26,  265, 440, 526, 520, 434,  295,  135,  -15},
          {465,  592,  634, 569, 399, 145, -152, -441, -670, -794, -791, -662,
           -431, -144, 147, 393, 554, 611, 567,  442,  268,  82,   -82},
          {535,  635, 638, 529, 315, 26,  -291, -579, -785, -868, -812, -626,
           -346, -23, 284, 525, 662, 682, 594,  426,  218,  11,   -160},
          {587,  654, 614, 460, 207, -108, -433, -707, -878, -911, -797, -556,
           -230, 118, 430, 653, 756, 730,  595,  385,  147,  -74,  -246},
          {617, 646, 563, 367, 82,  -249, -568, -816, -942, -918, -745, -451,
           -90, 273, 576, 769, 827, 751,  567,  319,  57,   -172, -335},
          {623, 611, 486, 255, -52, -387, -688, -898, -970, -887, -656, -318,
           66,  430, 711, 863, 869, 739,  509,  228,  -48,  -275, -422},
          {604, 552, 389, 131, -187, -512, -784, -945, -960, -816, -535, -164,
           230, 580, 825, 927, 876,  694,  423,  118,  -163, -377, -499}},
         {390, 712, 910, 955, 848, 617, 313, -3, -279, -472, -561}},
        {4,
         3,
         {{222, -183, -506, 0, 506, 183, -222},
          {290, -239, -659, 0, 659, 239, -290},
          {350, -288, -796, 0, 796, 288, -350},
          {392, -323, -892, 0, 892, 323, -392}},
         {926, 335, -407}},
        {3,
         5,
         {{-243, -233, 0, 391, 688, 626, 185, -356, -645, -544, -212},
          {-263, -446, -391, 0, 553, 892, 745, 202, -356, -591, -457},
          {-92, -443, -688, -553, 0, 657, 972, 745, 185, -300, -456}},
         {657, 892, 626, 143, -212}},
        {12,
         9,
         {{-423, -357, -226, -44, 160, 354, 503, 580, 574, 487, 337, 152, -33, -191, -300, -348,
           -339, -284, -201},
          {-480, -442, -329, -151, 67, 290, 480, 603, 639, 584, 449, 262, 58, -129, -271, -353,
           -370, -332, -256},
          {-522, -519, -433, -267, -44, 201, 429, 600, 684, 669, 560, 381, 166, -45, -222, -339,
           -389, -373, -309},
          {-547, -583, -531, -388, -171, 89, 350, 567, 703, 736, 663, 503, 288, 56, -150, -305,
           -390, -404, -358},
          {-550, -627, -616, -506, -305, -41, 243, 503, 691, 778, 752, 622, 416, 175, -58, -248,
           -371, -419, -398},
          {-530, -649, -684, -614, -441, -186, 113, 407, 647, 791, 818, 729, 545, 305, 52, -169,
           -331, -416, -425},
          {-487, -646, -728, -706, -571, -336, -35, 284, 568, 770, 855, 816, 666, 439, 178, -70,
           -268, -392, -437},
          {-421, -616, -745, -775, -687, -485, -195, 137, 458, 713, 860, 878, 773, 570, 311, 45,
           -184, -347, -429},
          {-337, -560, -732, -815, -781, -623, -358, -25, 320, 621, 827, 908, 856, 690, 446, 173,
           -80, -279, -400},
          {-238, -480, -691, -825, -848, -742, -514, -197, 160, 497, 758, 902, 911, 791, 575, 307,
           36, -192, -351},
          {-129, -381, -621, -802, -882, -835, -656, -367, -13, 347, 655, 859, 931, 867, 690, 439,
           163, -88, -281},
          {-16, -268, -528, -748, -883, -896, -774, -527, -191, 178, 521, 780, 915, 912, 783, 561,
           292, 26, -193}},
         {363, 667, 862, 922, 849, 666, 416, 148, -92}},
        {5,
         6,
         {{362, 254, -49, -387, -539, -385, 0, 385, 539, 387, 49, -254, -362},
          {448, 315, -61, -479, -667, -476, 0, 476, 667, 479, 61, -315, -448},
          {529, 371, -72, -565, -787, -562, 0, 562, 787, 565, 72, -371, -529},
          {595, 418, -81, -636, -886, -633, 0, 633, 886, 636, 81, -418, -595},
          {639, 449, -87, -682, -951, -679, 0, 679, 951, 682, 87, -449, -639}},
         {696, 974, 699, 89, -460, -655}},
        {5,
         6,
         {{181, 444, 616, 606, 395, 53, -290, -509, -543, -412, -199, 0, 124},
          {424, 616, 635, 434, 61, -350, -645, -721, -574, -291, 0, 199, 269},
          {561, 606, 434, 64, -385, -744, -871, -727, -387, 0, 291, 412, 372},
          {526, 395, 61, -385, -780, -957, -837, -467, 0, 387, 574, 543, 366},
          {327, 53, -350, -744, -957, -878, -514, 0, 467, 727, 721, 509, 218}},
         {514, 837, 871, 645, 290, -41}}};
    return bank;
}

// Smoothing weights for SmoothAndStretch, indexed [row offset + 2][column offset + 2].
inline const int32_t kStretch[5][5] = {
    {0, 0, 1, 0, 0}, {0, 13, 36, 13, 0}, {1, 36, 100, 36, 1}, {0, 13, 36, 13, 0}, {0, 0, 1, 0, 0}};

using Rows = std::vector<std::vector<int32_t>>;  // an image as rows of values

// Returns -1 without touching the image when the pupil radius is at most 9, the iris is not larger
// than the pupil, or a dimension is negative. Otherwise it changes only the iris bounding box,
// padded by 2 pixels and clipped to the image.
inline int32_t MaskIrisRegion(Bytes& img, int32_t w, int32_t h, const Circles& c,
                              const Lids& lids) {
    const int32_t px = c.pupilX, py = c.pupilY, pr = c.pupilRadius;
    const int32_t ix = c.irisX, iy = c.irisY, ir = c.irisRadius;
    if (pr <= 9 || ir <= pr || w < 0 || h < 0) return -1;
    // Example: ix = 100, ir = 60, w = 640 gives columns 38..162.
    const int32_t c0 = std::max(0, ix - ir - 2), c1 = std::min(w - 1, ix + ir + 2);
    const int32_t r0 = std::max(0, iy - ir - 2), r1 = std::min(h - 1, iy + ir + 2);
    for (int32_t y = r0; y <= r1; ++y)
        for (int32_t x = c0; x <= c1; ++x) {
            uint8_t& v = img[y * w + x];
            // Pixels above 240 are treated as reflections and become invalid.
            if (v > 240) v = 255;
            // The test is strict, so pixels exactly on the iris circle stay valid, while pixels
            // exactly on the pupil circle are masked.
            if ((x - ix) * (x - ix) + (y - iy) * (y - iy) > ir * ir) v = 255;
            if ((x - px) * (x - px) + (y - py) * (y - py) < pr * pr) v = 255;
        }
    if (lids.upper.present)
        for (int32_t x = c0; x <= c1; ++x) {
            // Each column is masked from the top of the box down to the lid row inclusive. A
            // column whose lid row falls outside the box is left unmasked, even when the lid lies
            // below the box.
            const int32_t y = LidRowDiv(lids.upper, x);
            if (r0 <= y && y <= r1)
                for (int32_t yy = r0; yy <= y; ++yy) img[yy * w + x] = 255;
        }
    if (lids.lower.present)
        for (int32_t x = c0; x <= c1; ++x) {
            // Mirror of the upper lid: each column is masked from the lid row down to the bottom
            // of the box.
            const int32_t y = LidRowDiv(lids.lower, x);
            if (r0 <= y && y <= r1)
                for (int32_t yy = y; yy <= r1; ++yy) img[yy * w + x] = 255;
        }
    return 0;
}

// Fits brightness as a plane over the unmasked pixels of the iris box shrunk by 2 pixels per side.
// It then subtracts the plane's slope, but not its mean, from every unmasked pixel of the whole
// box. Returns -1 with the image unchanged when the inner box has no rows, fewer than 1000 pixels
// count, or either axis spread is too small.
inline int32_t FlattenIllumination(Bytes& img, int32_t w, int32_t h, int32_t cx, int32_t cy,
                                   int32_t r) {
    const int32_t x0 = std::max(0, cx - r), x1 = std::min(w - 1, cx + r);
    const int32_t y0 = std::max(0, cy - r), y1 = std::min(h - 1, cy + r);
    // Only the rows are checked here; an empty column range leaves n at 0 and fails at the n <
    // 1000 test.
    if (y0 + 2 > y1 - 2) return -1;
    int64_t n = 0, Sx = 0, Sy = 0, Sv = 0, Sxx = 0, Syy = 0, Sxv = 0, Syv = 0;
    for (int32_t y = y0 + 2; y <= y1 - 2; ++y)
        for (int32_t x = x0 + 2; x <= x1 - 2; ++x) {
            const int64_t v = img[y * w + x];
            if (v == 255) continue;
            const int64_t dx = x - cx, dy = y - cy;
            ++n;
            Sx += dx;
            Sy += dy;
            Sv += v;
            Sxx += dx * dx;
            Syy += dy * dy;
            Sxv += dx * v;
            Syv += dy * v;
        }
    if (n < 1000) return -1;
    // Division by n rounded to nearest, halves upward for non-negative z.
    auto rq = [&](int64_t z) { return (z + (n >> 1)) / n; };
    // The centred sums of squares n·var(dx) and n·var(dy), shifted down by 2^16. The slopes A and
    // B therefore come out in 1/65536 grey levels per pixel.
    const int32_t Dx = int32_t((Sxx - rq(Sx * Sx)) >> 16), Dy = int32_t((Syy - rq(Sy * Sy)) >> 16);
    if (std::abs(Dx) < 20 || std::abs(Dy) < 20) return -1;
    // Rounded covariance over variance. Example: a true slope of 0.5 gives A ≈ 32768, and at dx =
    // 10 the pixel drops by (10·32768) >> 16 = 5.
    const int32_t A = int32_t((Sxv - rq(Sv * Sx) + (Dx >> 1)) / Dx);
    const int32_t B = int32_t((Syv - rq(Sv * Sy) + (Dy >> 1)) / Dy);
    for (int32_t y = y0; y <= y1; ++y)
        for (int32_t x = x0; x <= x1; ++x) {
            uint8_t& v = img[y * w + x];
            if (v == 255) continue;
            const int32_t nv =
                v - (Wrap(int64_t{x - cx} * A) >> 16) - (Wrap(int64_t{y - cy} * B) >> 16);
            // Results outside 0..254 become 255, so they are treated as invalid from here on.
            v = nv >= 0 && nv <= 254 ? uint8_t(nv) : uint8_t{255};
        }
    return 0;
}

// Angle a in 1/256 turns; the value is a Q16 cosine truncated toward zero, so UnwrapCos(0) =
// 65536.
inline int32_t UnwrapCos(int32_t a) {
    return int32_t(std::trunc(65536 * std::cos(2 * M_PI * a / 256)));
}
inline int32_t UnwrapSin(int32_t a) {
    return int32_t(std::trunc(65536 * std::sin(2 * M_PI * a / 256)));
}

// Row m - 1 holds radial step m = 1..50 and column a holds the angle. Every ray starts at the
// pupil circle around the pupil centre and moves outward by (ir - pr)/50 per step. Y is
// subtracted, so angles turn counter-clockwise on screen.
inline Rows Unwrap(const Bytes& img, int32_t w, int32_t h, int32_t px, int32_t py, int32_t pr,
                   int32_t ir) {
    Rows out(50, std::vector<int32_t>(256));
    for (int32_t a = 0; a < 256; ++a) {
        // Truncated Q16 step per radial sample. Example: a = 0, pr = 20, ir = 70 gives stepX =
        // 65536, so step m lands on column px + 20 + m.
        const int32_t stepX = UnwrapCos(a) * (ir - pr) / 50, stepY = UnwrapSin(a) * (ir - pr) / 50;
        for (int32_t m = 1; m <= 50; ++m) {
            const int32_t X = px * 65536 + pr * UnwrapCos(a) + m * stepX;
            const int32_t Y = py * 65536 - pr * UnwrapSin(a) - m * stepY;
            // An arithmetic shift floors, so the fractions fx and fy always lie in 0..65535, even
            // for negative coordinates.
            const int32_t col = X >> 16, row = Y >> 16;
            const int32_t fx = X - col * 65536, fy = Y - row * 65536;
            int32_t sample = 255;
            // Points whose 2 x 2 neighbourhood leaves the image, or touches any invalid pixel,
            // stay 255.
            if (col >= 1 && col < w - 1 && row >= 1 && row < h - 1) {
                const int32_t p00 = img[row * w + col], p01 = img[row * w + col + 1];
                const int32_t p10 = img[(row + 1) * w + col], p11 = img[(row + 1) * w + col + 1];
                if (p00 != 255 && p01 != 255 && p10 != 255 && p11 != 255) {
                    const int32_t top = p00 * 65536 + (p01 - p00) * fx;
                    const int32_t bottom = p10 * 65536 + (p11 - p10) * fx;
                    // The vertical difference is divided by 65536 before it is scaled by fy, which
                    // keeps the product within 32 bits.
                    sample = (top + ((bottom - top) / 65536) * fy) >> 16;
                }
            }
            out[m - 1][a] = sample;
        }
    }
    return out;
}

// The 5 x 5 smoothing and the stretch to 0..255 (invalid pixels keep 255).
inline void SmoothAndStretch(Rows& I) {
    // Columns wrap because angle is periodic. Rows beyond 0..49 are simply dropped, so edge rows
    // get smaller sums. Invalid 255 points feed into the sums and into smin and smax, but only
    // valid points are rewritten.
    Rows s(50, std::vector<int32_t>(256, 0));
    int32_t smin = 10000000, smax = 0;
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 256; ++x) {
            int32_t sum = 0;
            for (int32_t i = 0; i < 5; ++i)
                for (int32_t j = 0; j < 5; ++j) {
                    const int32_t yy = y - 2 + i;
                    if (yy < 0 || yy > 49) continue;
                    sum += kStretch[i][j] * I[yy][(x - 2 + j + 256) % 256];
                }
            s[y][x] = sum;
            smin = std::min(smin, sum);
            smax = std::max(smax, sum);
        }
    // Uses 1 for a constant grid to avoid division by zero; every valid point then becomes 0.
    const int32_t range = smax - smin == 0 ? 1 : smax - smin;
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 256; ++x)
            if (I[y][x] != 255) I[y][x] = ((s[y][x] - smin) * 255) / range;
}

// Local contrast with radius 8: 1 when applied, 0 for a flat image.
inline int32_t EnhanceLocalContrast(Rows& I) {
    // Local contrast, radius 8.
    int32_t hist[256] = {};
    // The histogram covers all 12800 points, invalid ones included, and needs every value in
    // 0..255.
    for (auto& row : I)
        for (int32_t v : row) ++hist[v];
    Rows B(50, std::vector<int32_t>(256));
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 256; ++x) {
            // B is the 17 x 17 box mean. Rows are clipped and counted, while columns wrap.
            int32_t sum = 0, rows = 0;
            for (int32_t yy = y - 8; yy <= y + 8; ++yy) {
                if (yy < 0 || yy > 49) continue;
                ++rows;
                for (int32_t xx = x - 8; xx <= x + 8; ++xx) sum += I[yy][(xx + 256) % 256];
            }
            B[y][x] = sum / (17 * rows);
        }
    int64_t sumD = 0;
    int32_t dmax = 0;
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 256; ++x) {
            const int32_t d = std::abs(B[y][x] - I[y][x]);
            sumD += d;
            dmax = std::max(dmax, d);
        }
    int32_t lut[256];
    int32_t cumulative = 0;
    for (int32_t L = 0; L < 256; ++L) {
        cumulative += hist[L];
        // Histogram equalisation: the full count of 12800 maps to 12800·255/50/256 = 255.
        lut[L] = (cumulative * 255 / 50) / 256;
    }
    // The mean and the maximum absolute deviation from the local mean. crange is 0 when every
    // deviation equals the mean, for example on a flat grid, and the grid is then left unchanged.
    const int32_t mean = int32_t(sumD / 12800), crange = dmax - mean;
    if (crange == 0) return 0;
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 256; ++x) {
            const int32_t v = I[y][x], b = B[y][x];
            // Gain in 1/256: a deviation of mean + crange/2 gives 128·5 = 640, clamped to 512,
            // which is a gain of 2. Deviations at or below the mean get a gain of 0.
            const int32_t g = std::clamp(((std::abs(b - v) - mean) * 256 / crange) * 5, 0, 512);
            I[y][x] = v == 255 ? 255 : std::clamp(lut[v] + (((v - b) * g) >> 8), 0, 255);
        }
    return 1;
}

// The ten filters at the 128 x 8 sample points of a 256 x 50 normalised image: a response above 0
// sets the point's bit in the filter's code block, one of exactly 0 clears it in the mask block
// (code bytes 1280..1407); nothing else changes.
inline void ApplyFilterBank(const Rows& I, std::vector<uint8_t>& code) {
    for (int32_t f = 0; f < 10; ++f) {
        const Filter& K = FilterBank()[f];
        for (int32_t i = 0; i < 128; ++i)
            for (int32_t t = 0; t < 8; ++t) {
                // Sample columns are 1, 3, ..., 255 and sample rows are 2, 7, ..., 37.
                const int32_t c = 2 * i + 1, y = 2 + 5 * t;
                // The kernel rows are trimmed symmetrically until y ± k fits in 0..49. Example:
                // the R = 12 filter at y = 2 uses k = 2.
                int32_t k = K.R;
                while (y - k < 0 || y + k > 49) --k;
                int32_t sum = 0;
                for (int32_t dy = -k; dy <= k; ++dy)
                    for (int32_t dx = -K.H; dx <= K.H; ++dx)
                        sum += K(dy, dx) * I[y + dy][(c + dx + 256) % 256];
                // Bit t is counted from the most significant bit, so t = 0 is 0x80. Filter f
                // writes bytes 128f..128f + 127.
                if (sum > 0) code[128 * f + i] |= uint8_t(1 << (7 - t));
                if (sum == 0) code[1280 + i] &= uint8_t(~(1 << (7 - t)));
            }
    }
}

// Bytes 0..1407 of the code buffer (code blocks, then the mask block); the result as the
// encoder gives it.
inline int32_t Encode(Rows I, std::vector<uint8_t>& code) {
    code.assign(1408, 0);
    // The mask bit starts set for every valid unwrapped sample; ApplyFilterBank clears it only on
    // an exactly zero response.
    for (int32_t i = 0; i < 128; ++i)
        for (int32_t t = 0; t < 8; ++t)
            if (I[2 + 5 * t][2 * i + 1] != 255) code[1280 + i] |= uint8_t(1 << (7 - t));
    // Keeps the unwrapped grid so that invalid points can be zeroed after enhancement, and so add
    // nothing to the filter sums.
    const Rows saved = I;
    SmoothAndStretch(I);
    // On failure the code holds only the mask bits.
    if (EnhanceLocalContrast(I) != 1) return -1;
    for (int32_t y = 0; y < 50; ++y)
        for (int32_t x = 0; x < 256; ++x)
            if (saved[y][x] == 255) I[y][x] = 0;
    ApplyFilterBank(I, code);
    return 1408;
}

inline int32_t NormaliseAndEncode(const Bytes& image, int32_t w, int32_t h, const Circles& c,
                                  const Lids& lids, std::vector<uint8_t>& code) {
    // Any early return leaves the code all zero.
    code.assign(1408, 0);
    if (c.irisRadius < 0 || c.pupilRadius < 0) return -99;
    Bytes copy = image;
    // Works on a copy, so the caller's image is never changed.
    if (MaskIrisRegion(copy, w, h, c, lids) < 0) return -1;
    // Its result is ignored, so a failed fit still encodes the unflattened image.
    FlattenIllumination(copy, w, h, c.irisX, c.irisY, c.irisRadius);
    // The unwrap is centred on the pupil, while the iris radius sets how far the rays reach.
    return Encode(Unwrap(copy, w, h, c.pupilX, c.pupilY, c.pupilRadius, c.irisRadius), code);
}

}  // namespace voq3::model
