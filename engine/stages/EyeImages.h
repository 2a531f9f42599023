#pragma once
// The two eye images for ISO/IEC 19794-6 records: a crop that scales the iris to a radius of 100
// pixels around its centre, and the same crop of a copy in which everything but the iris is
// flattened to fixed grey levels (200 for the visible eye, 128 outside the eye opening and beyond
// the lids). All arithmetic is integer, so the images are the same on every machine.

#include <cstddef>
#include <cstdint>

#include "Stages.h"

namespace voq3 {

// 16.16 fixed-point bilinear resample; pixels that would need the last input row or column, or
// anything outside the input, are 128.
void crop_eye_image(const uint8_t* image, int32_t iw, int32_t ih, int32_t cx, int32_t cy, int32_t r,
                    uint8_t* output, int32_t ow, int32_t oh);

// Label map of the masked image: 16-bit cells on (iw + 6) x (ih + 6), image pixel (x, y) at cell
// (x + 3, y + 3).
struct label_map {
    uint16_t* cells;
    int32_t iw;
    int32_t ih;
};

// Each image cell becomes the 7 x 7 binomial sum (1 6 15 20 15 6 1 both ways, total 4096) of its
// neighbourhood; cells outside the image are left as scratch.
void binomial_smooth7(const label_map& map);
// copy(x, y) = (w * copy(x, y) + (4096 - w) * level) >> 12 with w the pixel's cell.
void blend_toward_level(uint8_t* copy, int32_t level, const label_map& map);
// Sets the almond of the eye opening around the iris circle to 1 (the map must be zeroed first).
void fill_eye_opening(const label_map& map, int32_t cx, int32_t cy, int32_t r);
// Clears each column above the upper lid and below the lower lid; an absent lid clears nothing.
void clear_beyond_eyelids(const label_map& map, const eyelid_curve& upper,
                          const eyelid_curve& lower);

// Renders the masked crop with memory from `arena`: 0, or 0x80000002 when the arena runs out
// (the output is then untouched).
int32_t render_masked_eye_image(Arena* arena, const uint8_t* image, int32_t iw, int32_t ih,
                                int32_t cx, int32_t cy, int32_t r, const eyelid_curve& upper,
                                const eyelid_curve& lower, uint8_t* output, int32_t ow, int32_t oh);

// What extraction calls: the masked renderer gets its own arena over a temporary heap block of
// iw * ih * 5 + 8192 bytes (the arena over its first iw * ih * 5), freed afterwards. When the
// image cannot be rendered the output is filled with 128 rather than left with whatever it held.
void render_masked_eye_image_with_own_arena(const uint8_t* image, int32_t iw, int32_t ih,
                                            int32_t cx, int32_t cy, int32_t r,
                                            const eyelid_record& eyelids, uint8_t* output,
                                            int32_t ow, int32_t oh);

}  // namespace voq3
