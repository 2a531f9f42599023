#pragma once
// The iris code encoder: the 50 x 256 normalised image (255 = invalid) is smoothed, stretched to
// the full grey range and locally contrast-enhanced, invalid samples become 0, and each of ten
// point-antisymmetric filters is evaluated at 8 radii x 128 angles; the sign of each response is
// one code bit. Writes the code blocks, the mask block and the transition blocks of the code
// buffer (layout in Normalisation.h). The normalised image is modified in place.

#include <cstddef>
#include <cstdint>

#include "Normalisation.h"

namespace voq3 {

constexpr int32_t kFilterCount = 10;
constexpr int32_t kPaddedStride = 286;  // 15 columns of wrap-around on each side
constexpr int32_t kPadding = 15;

// K(dy, dx) for |dy| <= rows, |dx| <= halfWidth, with K(-dy, -dx) = -K(dy, dx). `upper` holds the
// rows dy = -rows..-1, each for dx = -halfWidth..halfWidth; `centre` the row dy = 0 for
// dx = 1..halfWidth.
struct filter_kernel {
    int32_t rows;
    int32_t halfWidth;
    const int16_t* upper;
    const int16_t* centre;
};

extern const filter_kernel filter_bank[kFilterCount];
extern const uint8_t stretch_kernel[5][5];

// Any weight of a kernel, from its stored half; 0 outside the kernel.
int32_t filter_weight(const filter_kernel& kernel, int32_t dy, int32_t dx);

// 1408 on success, -100 when the arena is exhausted, -1 when the image is flat.
int32_t encode_iris_code(stage_context* context, row_image image, int32_t width, int32_t height,
                         uint8_t* codeBuffer);

// Bit 7 - t of byte i is 1 when row 2 + 5 t, column 2 i + 1 is not 255; returns 128.
int32_t build_mask_block(row_image image, uint8_t* maskBlock);

// 5 x 5 smoothing (columns circular, rows outside dropped), then valid pixels stretched to
// 0..255. 0, or -100 when the arena is exhausted.
int32_t smooth_and_stretch(stage_context* context, row_image image, int32_t width, int32_t height,
                           int32_t kernelWidth, int32_t kernelHeight);

// 1 when applied, 0 when the image is flat, -100 or the blur's code otherwise.
int32_t enhance_local_contrast(stage_context* context, row_image image, int32_t width,
                               int32_t height, int32_t radius);

// The gain of a pixel whose difference from its blur is `difference`: 0..512.
int32_t contrast_gain(int32_t difference, int32_t mean, int32_t range);

// Window mean over rows y - r..y + r that exist and columns x - r..x + r circularly. 0 or -100.
int32_t box_blur_wrapped(stage_context* context, int32_t width, int32_t height, row_image image,
                         int32_t radius);

// 50 rows of kPaddedStride bytes: the image row at 15..270, its columns 241..255 before it and
// 0..14 after it.
void build_padded_image(row_image image, uint8_t* padded);

// The forms of the filter loops, which give the same responses: the fastest this build has (eight
// code columns at a time with SSE2 on x86-64), and the plain one, which is all that builds without
// SSE2 have.
enum class FilterForm { kBest, kPlain };

// Sets code bits (response > 0) and clears mask bits (response == 0) of the code buffer. The rows
// of `padded` are `stride` bytes apart, at least kPaddedStride.
void apply_filter_bank(stage_context* context, const uint8_t* padded, int32_t stride,
                       uint8_t* codeBuffer, FilterForm form = FilterForm::kBest);

}  // namespace voq3
