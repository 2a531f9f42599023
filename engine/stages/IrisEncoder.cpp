/*
 * Turns a normalised iris image of kWidth by kHeight pixels, whose columns wrap around, into
 * binary code blocks with a validity mask. encode_iris_code first marks in the mask which of 128 x
 * 8 code positions hold valid samples. It then smooths and stretches the image, boosts local
 * contrast, sets invalid pixels to 0 and copies each row into a padded buffer with wrapped
 * margins. apply_filter_bank evaluates ten odd-symmetric kernels at every code position, setting a
 * code bit where a response is positive and clearing the mask bit where it is exactly 0;
 * mark_transition_bits then fills a second block per filter. The image is changed in place, and
 * scratch buffers come from the context's arena.
 */
#include "IrisEncoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compare.h"

namespace voq3 {
namespace {

constexpr int32_t kWidth = kNormalisedWidth;
constexpr int32_t kHeight = kNormalisedHeight;
constexpr int32_t kPixels = kWidth * kHeight;
// Radius of the box blur that serves as each pixel's local mean in enhance_local_contrast: a
// 17-column window, clipped at the top and bottom rows.
constexpr int32_t kContrastRadius = 8;

// Code positions: byte i <-> column 2 i + 1, bit 7 - t <-> row 2 + 5 t.
constexpr int32_t kCodeColumns = 128;
constexpr int32_t kCodeRows = 8;
// The code rows are 2, 7, ..., 37 and the code columns are the odd ones from 1 to 255, so the
// image needs at least 38 rows and 256 columns.
inline int32_t CodeRow(int32_t t) {
    return 2 + 5 * t;
}
inline int32_t CodeColumn(int32_t i) {
    return 2 * i + 1;
}

// This equals x modulo kWidth only when kWidth is a power of two; negative columns also map into
// range, for example -2 to kWidth - 2, which the blurs rely on.
inline int32_t WrapColumn(int32_t x) {
    return x & (kWidth - 1);
}

// F0: 11 rows x 11 columns
constexpr int16_t kF0Upper[] = {
    190, -41, -349, -515, -381, 0, 381, 515, 349, 41, -190,  // dy -5
    236, -50, -431, -637, -471, 0, 471, 637, 431, 50, -236,  // dy -4
    278, -60, -509, -752, -556, 0, 556, 752, 509, 60, -278,  // dy -3
    313, -67, -573, -846, -626, 0, 626, 846, 573, 67, -313,  // dy -2
    336, -72, -615, -908, -672, 0, 672, 908, 615, 72, -336,  // dy -1
};
// Each kernel stores only its rows above the centre, top row first, over columns
// -halfWidth..halfWidth, plus the centre row's weights at dx = 1, 2, and so on. All other weights
// follow from K(-dy, -dx) = -K(dy, dx) with K(0, 0) = 0.
constexpr int16_t kF0Centre[] = {688, 930, 630, 74, -344};
// F1: 9 rows x 13 columns
constexpr int16_t kF1Upper[] = {
    185, 471, 644,  585,  279,  -151, -516, -660, -551, -281, 0,   178, 222,  // dy -4
    420, 609, 585,  296,  -170, -612, -829, -731, -395, 0,    281, 370, 298,  // dy -3
    513, 522, 279,  -170, -648, -928, -867, -496, 0,    395,  551, 470, 261,  // dy -2
    416, 236, -151, -612, -928, -918, -555, 0,    496,  731,  660, 389, 86,   // dy -1
};
constexpr int16_t kF1Centre[] = {555, 867, 829, 516, 121, -177};
// F2: 11 rows x 11 columns
constexpr int16_t kF2Upper[] = {
    -233, -86,  173,  434,  553,  448, 162, -160, -367, -388, -261,  // dy -5
    -372, -299, -32,  337,  630,  685, 463, 82,   -264, -428, -384,  // dy -4
    -452, -509, -322, 82,   535,  805, 750, 410,  -25,  -344, -437,  // dy -3
    -423, -638, -612, -279, 249,  725, 907, 723,  298,  -130, -377,  // dy -2
    -274, -620, -796, -641, -163, 431, 852, 905,  609,  162,  -202,  // dy -1
};
constexpr int16_t kF2Centre[] = {576, 877, 797, 444, 40};
// F3: 7 rows x 9 columns
constexpr int16_t kF3Upper[] = {
    416, 68,  -489, -570, 0, 570, 489, -68,  -416,  // dy -3
    531, 87,  -624, -728, 0, 728, 624, -87,  -531,  // dy -2
    615, 101, -723, -843, 0, 843, 723, -101, -615,  // dy -1
};
constexpr int16_t kF3Centre[] = {885, 759, -106, -645};
// F4: 17 rows x 23 columns
constexpr int16_t kF4Upper[] = {
    297,  454,  553, 568, 487,  317,  83,   -174, -412, -585, -663, -634,
    -506, -306, -73, 150, 328,  433,  457,  407,  302,  170,  36,  // dy -8
    384,  530,  604, 582, 457,  244,  -24,  -303, -542, -697, -739, -663,
    -485, -239, 26,  265, 440,  526,  520,  434,  295,  135,  -15,  // dy -7
    465,  592,  634, 569, 399,  145,  -152, -441, -670, -794, -791, -662,
    -431, -144, 147, 393, 554,  611,  567,  442,  268,  82,   -82,  // dy -6
    535,  635,  638, 529, 315,  26,   -291, -579, -785, -868, -812, -626,
    -346, -23,  284, 525, 662,  682,  594,  426,  218,  11,   -160,  // dy -5
    587,  654,  614, 460, 207,  -108, -433, -707, -878, -911, -797, -556,
    -230, 118,  430, 653, 756,  730,  595,  385,  147,  -74,  -246,  // dy -4
    617,  646,  563, 367, 82,   -249, -568, -816, -942, -918, -745, -451,
    -90,  273,  576, 769, 827,  751,  567,  319,  57,   -172, -335,  // dy -3
    623,  611,  486, 255, -52,  -387, -688, -898, -970, -887, -656, -318,
    66,   430,  711, 863, 869,  739,  509,  228,  -48,  -275, -422,  // dy -2
    604,  552,  389, 131, -187, -512, -784, -945, -960, -816, -535, -164,
    230,  580,  825, 927, 876,  694,  423,  118,  -163, -377, -499,  // dy -1
};
constexpr int16_t kF4Centre[] = {390, 712, 910, 955, 848, 617, 313, -3, -279, -472, -561};
// F5: 9 rows x 7 columns
constexpr int16_t kF5Upper[] = {
    222, -183, -506, 0, 506, 183, -222,  // dy -4
    290, -239, -659, 0, 659, 239, -290,  // dy -3
    350, -288, -796, 0, 796, 288, -350,  // dy -2
    392, -323, -892, 0, 892, 323, -392,  // dy -1
};
constexpr int16_t kF5Centre[] = {926, 335, -407};
// F6: 7 rows x 11 columns
constexpr int16_t kF6Upper[] = {
    -243, -233, 0,    391,  688, 626, 185, -356, -645, -544, -212,  // dy -3
    -263, -446, -391, 0,    553, 892, 745, 202,  -356, -591, -457,  // dy -2
    -92,  -443, -688, -553, 0,   657, 972, 745,  185,  -300, -456,  // dy -1
};
constexpr int16_t kF6Centre[] = {657, 892, 626, 143, -212};
// F7: 25 rows x 19 columns
constexpr int16_t kF7Upper[] = {
    -423, -357, -226, -44,  160,  354,  503,  580,  574,  487,
    337,  152,  -33,  -191, -300, -348, -339, -284, -201,  // dy -12
    -480, -442, -329, -151, 67,   290,  480,  603,  639,  584,
    449,  262,  58,   -129, -271, -353, -370, -332, -256,  // dy -11
    -522, -519, -433, -267, -44,  201,  429,  600,  684,  669,
    560,  381,  166,  -45,  -222, -339, -389, -373, -309,  // dy -10
    -547, -583, -531, -388, -171, 89,   350,  567,  703,  736,
    663,  503,  288,  56,   -150, -305, -390, -404, -358,  // dy -9
    -550, -627, -616, -506, -305, -41,  243,  503,  691,  778,
    752,  622,  416,  175,  -58,  -248, -371, -419, -398,  // dy -8
    -530, -649, -684, -614, -441, -186, 113,  407,  647,  791,
    818,  729,  545,  305,  52,   -169, -331, -416, -425,  // dy -7
    -487, -646, -728, -706, -571, -336, -35,  284,  568,  770,
    855,  816,  666,  439,  178,  -70,  -268, -392, -437,  // dy -6
    -421, -616, -745, -775, -687, -485, -195, 137,  458,  713,
    860,  878,  773,  570,  311,  45,   -184, -347, -429,  // dy -5
    -337, -560, -732, -815, -781, -623, -358, -25,  320,  621,
    827,  908,  856,  690,  446,  173,  -80,  -279, -400,  // dy -4
    -238, -480, -691, -825, -848, -742, -514, -197, 160,  497,
    758,  902,  911,  791,  575,  307,  36,   -192, -351,  // dy -3
    -129, -381, -621, -802, -882, -835, -656, -367, -13,  347,
    655,  859,  931,  867,  690,  439,  163,  -88,  -281,  // dy -2
    -16,  -268, -528, -748, -883, -896, -774, -527, -191, 178,
    521,  780,  915,  912,  783,  561,  292,  26,   -193,  // dy -1
};
constexpr int16_t kF7Centre[] = {363, 667, 862, 922, 849, 666, 416, 148, -92};
// F8: 11 rows x 13 columns
constexpr int16_t kF8Upper[] = {
    362, 254, -49, -387, -539, -385, 0, 385, 539, 387, 49, -254, -362,  // dy -5
    448, 315, -61, -479, -667, -476, 0, 476, 667, 479, 61, -315, -448,  // dy -4
    529, 371, -72, -565, -787, -562, 0, 562, 787, 565, 72, -371, -529,  // dy -3
    595, 418, -81, -636, -886, -633, 0, 633, 886, 636, 81, -418, -595,  // dy -2
    639, 449, -87, -682, -951, -679, 0, 679, 951, 682, 87, -449, -639,  // dy -1
};
constexpr int16_t kF8Centre[] = {696, 974, 699, 89, -460, -655};
// F9: 11 rows x 13 columns
constexpr int16_t kF9Upper[] = {
    181, 444, 616,  606,  395,  53,   -290, -509, -543, -412, -199, 0,   124,  // dy -5
    424, 616, 635,  434,  61,   -350, -645, -721, -574, -291, 0,    199, 269,  // dy -4
    561, 606, 434,  64,   -385, -744, -871, -727, -387, 0,    291,  412, 372,  // dy -3
    526, 395, 61,   -385, -780, -957, -837, -467, 0,    387,  574,  543, 366,  // dy -2
    327, 53,  -350, -744, -957, -878, -514, 0,    467,  727,  721,  509, 218,  // dy -1
};
constexpr int16_t kF9Centre[] = {514, 837, 871, 645, 290, -41};

}  // namespace

// Each entry holds the rows above the centre, the half width, the upper rows and the centre row;
// for example, F1's {4, 6} gives 9 rows by 13 columns.
const filter_kernel filter_bank[kFilterCount] = {
    {5, 5, kF0Upper, kF0Centre}, {4, 6, kF1Upper, kF1Centre},  {5, 5, kF2Upper, kF2Centre},
    {3, 4, kF3Upper, kF3Centre}, {8, 11, kF4Upper, kF4Centre}, {4, 3, kF5Upper, kF5Centre},
    {3, 5, kF6Upper, kF6Centre}, {12, 9, kF7Upper, kF7Centre}, {5, 6, kF8Upper, kF8Centre},
    {5, 6, kF9Upper, kF9Centre},
};

// The weights sum to 300, so one 5 x 5 sum is at most 300 x 255 = 76500.
const uint8_t stretch_kernel[5][5] = {
    {0, 0, 1, 0, 0}, {0, 13, 36, 13, 0}, {1, 36, 100, 36, 1}, {0, 13, 36, 13, 0}, {0, 0, 1, 0, 0},
};

// Rebuilds the full weight from the stored half; it is 0 outside the support and at the centre.
// Example with F0: K(2, 3) = -upper[(5 - 2) x 11 + 5 - 3] = -upper[35] = 573, the negative of
// K(-2, -3).
int32_t filter_weight(const filter_kernel& kernel, int32_t dy, int32_t dx) {
    if (std::abs(dy) > kernel.rows || std::abs(dx) > kernel.halfWidth) return 0;
    const int32_t width = 2 * kernel.halfWidth + 1;
    if (dy < 0) return kernel.upper[(dy + kernel.rows) * width + dx + kernel.halfWidth];
    if (dy > 0) return -kernel.upper[(-dy + kernel.rows) * width - dx + kernel.halfWidth];
    if (dx > 0) return kernel.centre[dx - 1];
    if (dx < 0) return -kernel.centre[-dx - 1];
    return 0;
}

// Sets bit 7 - t of byte i when code row t at code column i is not kInvalidSample, and returns the
// 128 bytes written.
int32_t build_mask_block(row_image image, uint8_t* maskBlock) {
    for (int32_t i = 0; i < kCodeColumns; ++i) {
        uint8_t byte = 0;
        for (int32_t t = 0; t < kCodeRows; ++t) {
            if (image[CodeRow(t)][CodeColumn(i)] != kInvalidSample) {
                byte = static_cast<uint8_t>(byte | (0x80u >> t));
            }
        }
        maskBlock[i] = byte;
    }
    return kCodeColumns;
}

// Accepts only the fixed image size and a 5 x 5 kernel, returning -1 otherwise and -100 without
// memory. The sums wrap across columns but skip rows outside the image, so border rows come out no
// larger, and invalid pixels enter the sums like any other value.
int32_t smooth_and_stretch(stage_context* context, row_image image, int32_t width, int32_t height,
                           int32_t kernelWidth, int32_t kernelHeight) {
    if (width != kWidth || height != kHeight || kernelWidth != 5 || kernelHeight != 5) return -1;
    auto* sums = static_cast<int32_t*>(arena_alloc(context->arena, sizeof(int32_t) * kPixels));
    if (sums == nullptr) return -100;

    int32_t smin = 10000000;
    int32_t smax = 0;
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            int32_t s = 0;
            for (int32_t i = 0; i < 5; ++i) {
                const int32_t row = y - 2 + i;
                if (row < 0 || row >= kHeight) continue;
                const uint8_t* pixels = image[row];
                for (int32_t j = 0; j < 5; ++j) {
                    s += stretch_kernel[i][j] * pixels[WrapColumn(x - 2 + j)];
                }
            }
            sums[y * kWidth + x] = s;
            smin = std::min(smin, s);
            smax = std::max(smax, s);
        }
    }
    // Valid pixels are stretched so the smallest sum over all pixels maps to 0 and the largest to
    // 255, while invalid ones keep their marker. Example: smin 3000, smax 60000 and s 31500 give
    // 28500 x 255 / 57000 = 127. When every sum is equal, range becomes 1 and every valid pixel
    // becomes 0.
    const int32_t range = smax - smin != 0 ? smax - smin : 1;
    for (int32_t y = 0; y < kHeight; ++y) {
        uint8_t* pixels = image[y];
        for (int32_t x = 0; x < kWidth; ++x) {
            if (pixels[x] == kInvalidSample) continue;
            pixels[x] = static_cast<uint8_t>((sums[y * kWidth + x] - smin) * 255 / range);
        }
    }
    arena_free(context->arena, sums);
    return 0;
}

int32_t box_blur_wrapped(stage_context* context, int32_t width, int32_t height, row_image image,
                         int32_t radius) {
    // Returns -1 unless the image has the fixed size and the window of 2 radius + 1 columns fits
    // in one row without overlapping itself. Reading from the copy means each output uses only
    // values from before the call.
    if (width != kWidth || height != kHeight || radius < 0 || 2 * radius + 1 > kWidth) return -1;
    row_image source = alloc_row_image(context, kWidth, kHeight);
    if (source == nullptr) return -100;
    for (int32_t y = 0; y < kHeight; ++y) std::memcpy(source[y], image[y], kWidth);

    // Column sums over the rows that exist, then a circular window along the row: the same
    // integer sum as the whole window.
    int32_t columns[kWidth];
    for (int32_t y = 0; y < kHeight; ++y) {
        const int32_t first = std::max(0, y - radius);
        const int32_t last = std::min(kHeight - 1, y + radius);
        for (int32_t x = 0; x < kWidth; ++x) {
            int32_t s = 0;
            for (int32_t row = first; row <= last; ++row) s += source[row][x];
            columns[x] = s;
        }
        // Rows outside the image are left out of both the sum and the divisor. Example: radius 8
        // at row 0 covers rows 0 to 8, so the divisor is 17 x 9 = 153.
        const int32_t divisor = (2 * radius + 1) * (last - first + 1);
        int32_t window = 0;
        for (int32_t dx = -radius; dx <= radius; ++dx) window += columns[WrapColumn(dx)];
        for (int32_t x = 0; x < kWidth; ++x) {
            image[y][x] = static_cast<uint8_t>(window / divisor);
            // Moves the window one column right: column x + radius + 1 enters and column x -
            // radius leaves.
            window += columns[WrapColumn(x + radius + 1)] - columns[WrapColumn(x - radius)];
        }
    }
    arena_free(context->arena, source);
    return 0;
}

// The gain is in 1/256 units, from 0 to 512, and is 0 wherever the difference is at most the mean;
// range must not be 0. Example: difference 18, mean 10 and range 40 give 8 x 256 / 40 = 51, then x
// 5 = 255.
int32_t contrast_gain(int32_t difference, int32_t mean, int32_t range) {
    const int32_t gain = (difference - mean) * 256 / range * 5;
    return std::clamp(gain, 0, 512);
}

int32_t enhance_local_contrast(stage_context* context, row_image image, int32_t width,
                               int32_t height, int32_t radius) {
    if (width != kWidth || height != kHeight) return -1;
    // The histogram counts every pixel, invalid ones included, before anything is changed.
    int32_t histogram[256] = {};
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) ++histogram[image[y][x]];
    }

    row_image blurred = alloc_row_image(context, kWidth, kHeight);
    if (blurred == nullptr) return -100;
    for (int32_t y = 0; y < kHeight; ++y) std::memcpy(blurred[y], image[y], kWidth);
    const int32_t blur = box_blur_wrapped(context, kWidth, kHeight, blurred, radius);
    if (blur != 0) {
        arena_free(context->arena, blurred);
        return blur;
    }

    // Finds the mean and the largest absolute difference between a pixel and its blurred local
    // mean, over all pixels.
    int32_t sumD = 0;
    int32_t dmax = 0;
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            const int32_t d = std::abs(blurred[y][x] - image[y][x]);
            sumD += d;
            dmax = std::max(dmax, d);
        }
    }

    // Histogram equalisation.
    uint8_t lut[256];
    int32_t cumulative = 0;
    for (int32_t level = 0; level < 256; ++level) {
        cumulative += histogram[level];
        // lut[level] is 255 times the count of pixels at or below level divided by 12800, rounded
        // down, because the two truncating divisions act as one.
        lut[level] = static_cast<uint8_t>(cumulative * 255 / 50 / 256);
    }

    const int32_t mean = sumD / kPixels;
    const int32_t range = dmax - mean;
    // When the largest difference equals the mean, the gain has no scale, so the image is left
    // unchanged and 0 is returned; encode_iris_code treats that as a failure.
    if (range == 0) {
        arena_free(context->arena, blurred);
        return 0;
    }
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            const int32_t v = image[y][x];
            if (v == kInvalidSample) continue;
            const int32_t b = blurred[y][x];
            const int32_t g = contrast_gain(std::abs(b - v), mean, range);
            // The equalised level plus the pixel's deviation from its local mean times g / 256,
            // clamped to 0..255. Example: v 118 and b 100, with the gain of 255 above, add (18 x
            // 255) >> 8 = 17 to lut[118].
            const int32_t out = lut[v] + (((v - b) * g) >> 8);
            image[y][x] = static_cast<uint8_t>(std::clamp(out, 0, 255));
        }
    }
    arena_free(context->arena, blurred);
    return 1;
}

// Each padded row holds kPadding pixels from the end of the row, then the row itself, then
// kPadding pixels from its start. Offsets -kPadding to kWidth + kPadding - 1 from column 0
// therefore read the wrapped image directly, with rows kPaddedStride bytes apart.
void build_padded_image(row_image image, uint8_t* padded) {
    for (int32_t y = 0; y < kHeight; ++y) {
        uint8_t* row = padded + y * kPaddedStride;
        std::memcpy(row, image[y] + kWidth - kPadding, kPadding);
        std::memcpy(row + kPadding, image[y], kWidth);
        std::memcpy(row + kPadding + kWidth, image[y], kPadding);
    }
}

namespace {

// The filter response s at code row y for code columns 2 i + 1 (i = 0..127), into s[i].
void filter_row_scalar(const filter_kernel& kernel, const uint8_t* padded, int32_t stride,
                       int32_t y, int32_t k, int32_t* s) {
    const int32_t h = kernel.halfWidth;
    const int32_t width = 2 * h + 1;
    for (int32_t i = 0; i < kCodeColumns; ++i) {
        const uint8_t* centre = padded + y * stride + kPadding + CodeColumn(i);
        // K(-dy, -dx) = -K(dy, dx): each stored weight meets a pixel and its mirror.
        int32_t sum = 0;
        // The row dy below the centre uses the weights stored for -dy, negated and mirrored, so
        // one pass covers both rows; only the k row pairs that exist on both sides are summed.
        for (int32_t dy = 1; dy <= k; ++dy) {
            const int16_t* weights = kernel.upper + (kernel.rows - dy) * width;
            const uint8_t* above = centre - dy * stride;
            const uint8_t* below = centre + dy * stride;
            for (int32_t dx = -h; dx <= h; ++dx) {
                sum += weights[dx + h] * (above[dx] - below[-dx]);
            }
        }
        // In the centre row, the pixel at dx weighs centre[dx - 1] and its mirror at -dx weighs
        // the negative; the centre pixel weighs 0.
        for (int32_t dx = 1; dx <= h; ++dx) {
            sum += kernel.centre[dx - 1] * (centre[dx] - centre[-dx]);
        }
        s[i] = sum;
    }
}

#if defined(__SSE2__)
// The same eight code columns at a time (SSE2, part of baseline x86-64). A 16-byte load from a
// padded row holds the pixels of eight code columns in its even bytes; two taps' differences
// (at most 255 in size) go pairwise into one multiply-add of 16-bit lanes, whose 32-bit sums
// are the scalar sums in another order.
void filter_row_sse2(const filter_kernel& kernel, const uint8_t* padded, int32_t stride, int32_t y,
                     int32_t k, int32_t* s) {
    const int32_t h = kernel.halfWidth;
    const int32_t width = 2 * h + 1;
    // Masking keeps bytes 0, 2, ..., 14 of each load as 16-bit lanes, which are the pixels of code
    // columns i to i + 7.
    const __m128i evenBytes = _mm_set1_epi16(0x00FF);
    auto pixels = [&](const uint8_t* p) {
        return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), evenBytes);
    };
    // Adds weights wa, wb times the differences (a0 - b0) and (a1 - b1) to the two halves.
    auto addPair = [&](__m128i& low, __m128i& high, int16_t wa, int16_t wb, const uint8_t* a0,
                       const uint8_t* b0, const uint8_t* a1, const uint8_t* b1) {
        const __m128i d0 = _mm_sub_epi16(pixels(a0), pixels(b0));
        const __m128i d1 = _mm_sub_epi16(pixels(a1), pixels(b1));
        // The weight pair (wa, wb) is repeated in every 32-bit lane. After interleaving d0 with
        // d1, madd forms wa d0 + wb d1 per column: low holds columns i..i+3 and high holds
        // i+4..i+7.
        const __m128i w = _mm_set1_epi32(
            static_cast<int32_t>(static_cast<uint16_t>(wa)) |
            static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(wb)) << 16));
        low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(d0, d1), w));
        high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(d0, d1), w));
    };
    for (int32_t i = 0; i < kCodeColumns; i += 8) {
        const uint8_t* centre = padded + y * stride + kPadding + CodeColumn(i);
        __m128i low = _mm_setzero_si128();
        __m128i high = _mm_setzero_si128();
        for (int32_t dy = 1; dy <= k; ++dy) {
            const int16_t* weights = kernel.upper + (kernel.rows - dy) * width;
            const uint8_t* above = centre - dy * stride;
            const uint8_t* below = centre + dy * stride;
            int32_t dx = -h;
            for (; dx + 1 <= h; dx += 2) {
                addPair(low, high, weights[dx + h], weights[dx + 1 + h], above + dx, below - dx,
                        above + dx + 1, below - dx - 1);
            }
            // An odd tap count leaves one tap over, which is added paired with itself at weight 0.
            if (dx <= h) {
                addPair(low, high, weights[dx + h], 0, above + dx, below - dx, above + dx,
                        below - dx);
            }
        }
        int32_t dx = 1;
        for (; dx + 1 <= h; dx += 2) {
            addPair(low, high, kernel.centre[dx - 1], kernel.centre[dx], centre + dx, centre - dx,
                    centre + dx + 1, centre - dx - 1);
        }
        // The same odd-tap handling applies to the centre row.
        if (dx <= h) {
            addPair(low, high, kernel.centre[dx - 1], 0, centre + dx, centre - dx, centre + dx,
                    centre - dx);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i + 4), high);
    }
}
#endif

}  // namespace

void apply_filter_bank(stage_context*, const uint8_t* padded, int32_t stride, uint8_t* codeBuffer,
                       [[maybe_unused]] FilterForm form) {
    uint8_t* mask = codeBuffer + kMaskBlockOffset;
    for (int32_t f = 0; f < kFilterCount; ++f) {
        const filter_kernel& kernel = filter_bank[f];
        uint8_t* block = codeBuffer + kCodeBlocksOffset + f * kBlockSize;
        for (int32_t t = 0; t < kCodeRows; ++t) {
            const int32_t y = CodeRow(t);
            // Kernel rows beyond the image are dropped in symmetric pairs.
            const int32_t k = std::min({kernel.rows, y, kHeight - 1 - y});
            const uint8_t bit = static_cast<uint8_t>(0x80u >> t);
            int32_t s[kCodeColumns];
#if defined(__SSE2__)
            // The vector loads reach 15 bytes past a code column's widest tap, inside a padded row.
            if (form == FilterForm::kBest) {
                filter_row_sse2(kernel, padded, stride, y, k, s);
            } else {
                filter_row_scalar(kernel, padded, stride, y, k, s);
            }
#else
            filter_row_scalar(kernel, padded, stride, y, k, s);
#endif
            // Code bits are only ever set and mask bits only cleared, so the blocks must start
            // zeroed and the mask must come from build_mask_block. A zero response from any filter
            // clears that position's mask bit for all filters.
            for (int32_t i = 0; i < kCodeColumns; ++i) {
                if (s[i] > 0) block[i] = static_cast<uint8_t>(block[i] | bit);
                if (s[i] == 0) mask[i] = static_cast<uint8_t>(mask[i] & ~bit);
            }
        }
    }
}

int32_t encode_iris_code(stage_context* context, row_image image, int32_t width, int32_t height,
                         uint8_t* codeBuffer) {
    if (width != kWidth || height != kHeight) return -1;
    // Clears every code block and everything from the mask block up to byte 2304, before the mask
    // is rebuilt.
    std::memset(codeBuffer + kCodeBlocksOffset, 0, kCodeBlocks * kBlockSize);
    std::memset(codeBuffer + kMaskBlockOffset, 0, 2304 - kMaskBlockOffset);
    build_mask_block(image, codeBuffer + kMaskBlockOffset);

    // The copy keeps the values from before smoothing, so invalid pixels can still be found after
    // both steps have rewritten the image.
    row_image saved = alloc_row_image(context, kWidth, kHeight);
    if (saved == nullptr) return -100;
    for (int32_t y = 0; y < kHeight; ++y) std::memcpy(saved[y], image[y], kWidth);

    // A smoothing that could not run would silently change the code, so it fails the stage.
    if (smooth_and_stretch(context, image, kWidth, kHeight, 5, 5) == -100) {
        arena_free(context->arena, saved);
        return -100;
    }
    // Any result other than 1 fails the stage, including 0 for an image whose differences all
    // equal the mean; codes other than -100 become -1.
    const int32_t enhanced =
        enhance_local_contrast(context, image, kWidth, kHeight, kContrastRadius);
    if (enhanced != 1) {
        arena_free(context->arena, saved);
        return enhanced == -100 ? -100 : -1;
    }
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            // Invalid pixels enter the filters as 0 rather than as the marker value.
            if (saved[y][x] == kInvalidSample) image[y][x] = 0;
        }
    }
    arena_free(context->arena, saved);

    auto* padded = static_cast<uint8_t*>(arena_alloc(context->arena, kHeight * kPaddedStride));
    if (padded == nullptr) return -100;
    build_padded_image(image, padded);
    apply_filter_bank(context, padded, kPaddedStride, codeBuffer);
    arena_free(context->arena, padded);

    // Each filter's code block feeds mark_transition_bits, which writes the matching transition
    // block.
    for (int32_t f = 0; f < kFilterCount; ++f) {
        mark_transition_bits(codeBuffer + kCodeBlocksOffset + f * kBlockSize,
                             codeBuffer + kTransitionBlocksOffset + f * kBlockSize);
    }
    // On success, the caller's image is left smoothed and enhanced, with its invalid pixels set to
    // 0.
    return static_cast<int32_t>(kPlainCodeSize);
}

}  // namespace voq3
