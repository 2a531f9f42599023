#pragma once
// Normalisation and encoding: on a private copy of the eye image, everything that must not
// contribute (saturated, outside the iris, inside the pupil, beyond the lids) becomes 255, a
// linear illumination gradient is removed, and the annulus is unwrapped into a 50 x 256 image
// for the encoder. A code that matches the built-in reference too well is replaced by the
// built-in substitute.
//
// Code buffer (kCodeBufferSize bytes, zero-filled by the driver):
//   0..1279     ten code blocks of 128 bytes (block f: sign bits of filter f)
//   1280..1407  mask block, 1 = valid
//   1408..1535  never written here (the protection's tag goes to 1408..1423)
//   1536..2815  transition bits of each code block, for the reference check only
// Byte i of a block belongs to normalised column 2 i + 1, bit 7 - t to normalised row 2 + 5 t.

#include <array>
#include <cstddef>
#include <cstdint>

#include "Stages.h"

namespace voq3 {

// An 8-bit image as row pointers followed by the rows, one zero-filled arena block.
using row_image = uint8_t**;

constexpr int32_t kNormalisedWidth = 256;  // angles
constexpr int32_t kNormalisedHeight = 50;  // radii
constexpr uint8_t kInvalidSample = 255;

constexpr size_t kCodeBlocksOffset = 0;
constexpr size_t kMaskBlockOffset = 1280;
constexpr size_t kTransitionBlocksOffset = 1536;

// A code scoring above this against reference_code is replaced by substitute_code.
constexpr int32_t kReferenceReplaceScore = 6300;

// Laid out as a code buffer, transition blocks included (see ReferenceCodes.cpp).
extern const uint8_t reference_code[kCodeBufferSize];
extern const uint8_t substitute_code[kCodeBufferSize];

// Null when the arena is exhausted. Negative sizes count as 0. Release with arena_free.
row_image alloc_row_image(stage_context* context, int32_t width, int32_t height);

int32_t normalise_and_encode(stage_context* context, const uint8_t* image, int32_t width,
                             int32_t height, const segmentation_record* segmentation,
                             uint8_t* codeBuffer);

// -1 when the pupil radius is 9 or less, the iris is not larger than the pupil, or a size is
// negative.
int32_t mask_iris_region(const segmentation_record* segmentation, int32_t height, int32_t width,
                         row_image image);

// Least-squares plane over the valid pixels of the circle's box, subtracted; -1 when not applied.
int32_t flatten_illumination(row_image image, int32_t width, int32_t height, int32_t cx, int32_t cy,
                             int32_t r);

// Rubber sheet about the pupil centre: column a is the angle 2 pi a / columns counter-clockwise on
// screen (a = 64 points up), row j the radius pr + (j + 1)(ir - pr) / rows. Only 256 x 50 is
// supported; other sizes return -1.
int32_t unwrap_iris(row_image image, int32_t width, int32_t height, int32_t px, int32_t py,
                    int32_t pr, int32_t ir, row_image out, int32_t columns, int32_t rows);

// trunc(65536 cos(2 pi a / 256)) and trunc(65536 sin(2 pi a / 256)), a = 0..255; the functions
// take any a modulo 256.
extern const std::array<int32_t, 256> unwrap_cos_table;
extern const std::array<int32_t, 256> unwrap_sin_table;
int32_t unwrap_cos(int32_t a);
int32_t unwrap_sin(int32_t a);

// The comparison's raw score (0..10581) of reference_code, rotated, against the plain code
// buffer, with both buffers' stored transition blocks.
int32_t reference_score(const uint8_t* codeBuffer);

// Replaces the whole buffer by substitute_code when its reference score is above 6300; true when
// it did.
bool apply_reference_check(uint8_t* codeBuffer);

}  // namespace voq3
