#include "Localisation.h"

#include <algorithm>
#include <cstring>

#include "CoarsePupil.h"
#include "IrisRadius.h"
#include "LocalisationPrimitives.h"
#include "PupilBoundary.h"
#include "Reflections.h"

namespace voq3 {

namespace {

struct ModeConstants {
    int32_t factor;
    int32_t failRadius;       // refined pupil radius at or below which the stage fails
    int32_t cropMargin;       // added to the pupil radius for the refinement crop
    int32_t minRefineRadius;  // smallest radius of the full-resolution refinement
    int32_t minIrisFloor;     // floor of the smallest iris radius
    int32_t minIrisMargin;    // added to the pupil radius for the smallest iris radius
};

constexpr ModeConstants kFine{2, 3, 7, 9, 30, 15};
constexpr ModeConstants kCoarse{3, 5, 12, 15, 50, 24};

// Smallest pupil radius searched on the subsampled grid (10 / 2 and 16 / 3 alike).
constexpr int32_t kMinCoarseRadius = 5;
constexpr int32_t kMaxMiss = 24;

}  // namespace

int32_t find_reflection_level(stage_context* context, const uint8_t* small, int32_t width,
                              int32_t height, int32_t* level) {
    int32_t histogram[256] = {};
    const int32_t n = width * height;
    for (int32_t i = 0; i < n; ++i) ++histogram[small[i]];
    const int32_t rc = smooth_profile(context, histogram, 256, 8);
    if (rc < 0) return rc;

    // The bright run is the first population above 20 counts below level 255; where it ends is the
    // candidate level. Level 0 is never examined.
    int32_t g = 255;
    while (g > 0 && histogram[g] <= 20) --g;
    int64_t run = 0;
    while (g > 0 && histogram[g] > 20) run += histogram[g--];
    const int32_t end = g;
    *level = (run < n / 10 && end > 240) ? end : 256;
    return 0;
}

int32_t locate_pupil_and_iris(stage_context* context, const uint8_t* image, int32_t width,
                              int32_t height, bool fineMode, circle_record* circle) {
    if (image == nullptr || circle == nullptr) return -99;
    const ModeConstants& mode = fineMode ? kFine : kCoarse;
    const int32_t f = mode.factor;
    Arena* arena = context->arena;

    // One pixel per f x f block, no averaging: the offset f / 2 is 1 for both factors.
    const int32_t sw = std::max(width, 0) / f;
    const int32_t sh = std::max(height, 0) / f;
    if (sw == 0 || sh == 0) return -6;
    auto* small = static_cast<uint8_t*>(
        arena_calloc(arena, static_cast<size_t>(sw) * static_cast<size_t>(sh), 1));
    if (small == nullptr) return -100;
    for (int32_t y = 0; y < sh; ++y) {
        for (int32_t x = 0; x < sw; ++x) {
            small[y * sw + x] = image[(y * f + 1) * width + x * f + 1];
        }
    }
    auto fail = [&](int32_t rc) {
        arena_free(arena, small);
        return rc;
    };

    int32_t reflectionLevel = 256;
    int32_t rc = find_reflection_level(context, small, sw, sh, &reflectionLevel);
    if (rc < 0) return fail(rc);

    const int32_t rmax = std::min(sw, sh) / 3;
    if (rmax < kMinCoarseRadius + 2) return fail(-6);

    rc = suppress_reflections(context, small, sw, sh);
    if (rc < 0) return fail(rc);

    int32_t cx = 0;
    int32_t cy = 0;
    int32_t cr = 0;
    rc = find_pupil_coarse(context, small, sw, sh, &cx, &cy, &cr, f, kMinCoarseRadius, rmax, rmax,
                           255);
    if (rc < 0) return fail(rc);
    // From here on `small` is the edge mask of the iris search.

    circle->pupilX = cx * f + 1;
    circle->pupilY = cy * f + 1;
    circle->pupilRadius = cr * f + 1;

    // The crop stops one pixel short of its nominal right and bottom edge.
    const int32_t half =
        std::max(circle->pupilRadius + mode.cropMargin, 4 * circle->pupilRadius / 3);
    const int32_t x0 = std::max(0, circle->pupilX - half);
    const int32_t y0 = std::max(0, circle->pupilY - half);
    const int32_t cw = std::min(circle->pupilX + half, width - 1) - x0;
    const int32_t ch = std::min(circle->pupilY + half, height - 1) - y0;
    if (cw <= 0 || ch <= 0) return fail(-5);
    auto* crop = static_cast<uint8_t*>(
        arena_alloc(arena, static_cast<size_t>(cw) * static_cast<size_t>(ch)));
    if (crop == nullptr) return fail(-100);
    for (int32_t y = 0; y < ch; ++y) {
        std::memcpy(crop + static_cast<size_t>(y) * cw,
                    image + static_cast<size_t>(y0 + y) * width + x0, static_cast<size_t>(cw));
    }
    auto failCrop = [&](int32_t code) {
        arena_free(arena, crop);
        return fail(code);
    };

    rc = convolve_image(context, crop, cw, ch, smooth3_kernel, 3);
    if (rc < 0) return failCrop(rc);
    int32_t px = circle->pupilX - x0;
    int32_t py = circle->pupilY - y0;
    int32_t pr = circle->pupilRadius;
    inpaint_params params{30, 4, nullptr};
    rc = inpaint_reflections(context, crop, cw, ch, &params);
    arena_free(arena, params.mask);
    if (rc < 0) return failCrop(rc);
    rc = refine_pupil_boundary(context, crop, cw, ch, &px, &py, &pr, mode.minRefineRadius, half,
                               kMaxMiss);
    arena_free(arena, crop);
    if (rc < 0) return fail(rc);
    circle->pupilX = px + x0;
    circle->pupilY = py + y0;
    circle->pupilRadius = pr;

    rc = find_iris_about_pupil(context, image, width, height, fineMode, small, reflectionLevel,
                               circle);
    arena_free(arena, small);
    return rc;
}

int32_t find_iris_about_pupil(stage_context* context, const uint8_t* image, int32_t width,
                              int32_t height, bool fineMode, const uint8_t* edgeMask,
                              int32_t reflectionLevel, circle_record* circle) {
    const ModeConstants& mode = fineMode ? kFine : kCoarse;
    if (circle->pupilRadius <= mode.failRadius) return -5;

    // The iris is concentric with the pupil: only its radius is searched.
    circle->irisX = circle->pupilX;
    circle->irisY = circle->pupilY;
    circle->irisRadius = circle->pupilRadius;
    const int32_t minIris =
        std::max(mode.minIrisFloor,
                 std::min(circle->pupilRadius + mode.minIrisMargin, 13 * circle->pupilRadius / 10));
    const int32_t maxIris = std::min(width, height) / 2;
    const int32_t rc = find_iris_radius(context, image, edgeMask, mode.factor, width, height, 2,
                                        &circle->irisX, &circle->irisY, &circle->irisRadius,
                                        minIris, maxIris, kMaxMiss, reflectionLevel);
    if (rc < 0) return rc;

    const bool valid = circle->pupilX >= 0 && circle->pupilX <= width - 1 && circle->pupilY >= 0 &&
                       circle->pupilY <= height - 1 && circle->pupilRadius >= 0 &&
                       circle->pupilRadius <= width &&
                       circle->pupilRadius + 10 <= circle->irisRadius;
    return valid ? 0 : -5;
}

}  // namespace voq3
