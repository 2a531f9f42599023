// The quality word: how far each eyelid comes down over the iris, how much of the visible iris is
// saturated, and how much of the iris annulus is hidden, one byte each.

#include <algorithm>

#include "Stages.h"

namespace voq3 {

namespace {

// Coverage of one lid measured from the iris centre: 0 at or beyond the iris edge, 50 at the
// centre, above 50 past it.
int64_t cover(int64_t reach, int64_t irisRadius) {
    return 50 - (std::min(reach, irisRadius) * 50) / irisRadius;
}

}  // namespace

int32_t compute_quality_word(const uint8_t* image, int32_t width, int32_t height,
                             segmentation_record* segmentation) {
    if (image == nullptr || segmentation == nullptr) return -99;
    const circle_record& circle = segmentation->circle;
    const eyelid_record& lids = segmentation->eyelids;
    const int64_t ix = circle.irisX, iy = circle.irisY, ir = circle.irisRadius;
    const int64_t px = circle.pupilX, py = circle.pupilY, pr = circle.pupilRadius;
    if (ir <= 0) {
        segmentation->qualityWord = 0xFFFFFFFFu;
        return 0;
    }

    const int64_t upperReach = lids.upper.present ? iy - eyelid_row(lids.upper, circle.irisX) : ir;
    const int64_t lowerReach = lids.lower.present ? eyelid_row(lids.lower, circle.irisX) - iy : ir;

    // Visible iris: inside the iris circle, outside the pupil, between the lids.
    int64_t visible = 0;
    int64_t saturated = 0;
    const int64_t x0 = ix - ir < 0 ? 0 : ix - ir + 1;
    const int64_t x1 = std::min<int64_t>(ix + ir, width);
    for (int64_t x = x0; x < x1; ++x) {
        int64_t top = iy - ir < 0 ? 0 : iy - ir + 1;
        if (lids.upper.present) {
            top = std::max<int64_t>(top, eyelid_row(lids.upper, static_cast<int32_t>(x)) + 1);
        }
        int64_t bottom = std::min<int64_t>(iy + ir, height);
        if (lids.lower.present) {
            bottom = std::min<int64_t>(bottom, eyelid_row(lids.lower, static_cast<int32_t>(x)));
        }
        for (int64_t y = top; y < bottom; ++y) {
            const int64_t toIris = (x - ix) * (x - ix) + (y - iy) * (y - iy);
            const int64_t toPupil = (x - px) * (x - px) + (y - py) * (y - py);
            if (toIris < ir * ir && toPupil > pr * pr) {
                ++visible;
                if (image[y * width + x] >= 250) ++saturated;
            }
        }
    }

    const int64_t saturation = visible < 100 ? 255 : saturated * 100 / visible;
    // 31 stands for 100 / pi: the visible share of the annulus in per cent. An annulus without
    // area (a pupil as large as the iris) leaves nothing visible.
    const int64_t annulus = ir * ir - pr * pr;
    const int64_t occlusion = annulus > 0 ? 100 + ((saturated - visible) * 31) / annulus : 100;
    const int64_t upperCover = cover(upperReach, ir);
    const int64_t lowerCover = cover(lowerReach, ir);

    // Each term as computed, not masked to its byte.
    const uint32_t word =
        (static_cast<uint32_t>(occlusion) << 24) | (static_cast<uint32_t>(saturation) << 16) |
        (static_cast<uint32_t>(lowerCover) << 8) | static_cast<uint32_t>(upperCover);
    segmentation->qualityWord = word;
    return static_cast<int32_t>(word) < 0 ? -98 : 0;
}

}  // namespace voq3
