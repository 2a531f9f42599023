#pragma once
// Removal of specular reflections before the pupil searches. Both functions change the image in
// place and take their working memory from the stage context's arena.

#include <cstdint>

#include "Stages.h"

namespace voq3 {

// Fills small, isolated bright spots (found by a four-direction spot filter over
// 10 <= x <= width - 11, 10 <= y <= height - 11) with a dark value taken from their
// surroundings. Returns the spot level (119..255) above which responses were filled, -99 for a
// null image, or -100 when the arena has no room (the image is then unchanged).
int32_t suppress_reflections(stage_context* context, uint8_t* image, int32_t width, int32_t height);

struct inpaint_params {
    int32_t pad;   // search distance, also the padding of the working copy
    int32_t grow;  // how far marks grow over a spot's edge
    // Out: the reflection mask, (width + 2 pad) x (height + 2 pad) bytes from the arena
    // (0 clear, 255 reflection, 254 grown edge); the caller releases it with arena_free.
    uint8_t* mask;
};

// Marks pixels brighter than their surroundings, grows the marks over the spots' edges and
// paints every marked pixel over by interpolating between the nearest unmarked pixels. 0, -99
// for a null image or params, an empty image or pad <= 0, -100 when the arena has no room. On
// failure the image is unchanged and params->mask is null.
int32_t inpaint_reflections(stage_context* context, uint8_t* image, int32_t width, int32_t height,
                            inpaint_params* params);

}  // namespace voq3
