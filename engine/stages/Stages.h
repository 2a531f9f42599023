#pragma once
// The extraction stages and the records they hand on. Each stage takes its working memory from
// the arena of the stage context, so extraction never touches the process heap. Stages return 0
// (the normalisation stage 1408) on success and a negative code otherwise; -100 means the arena
// ran out.

#include <cstddef>
#include <cstdint>

#include "arena.h"
#include "records.h"

namespace voq3 {

struct stage_context {
    Arena* arena;
};

// Pupil and iris circles in full-resolution pixels (x the column, y the row, growing down).
struct circle_record {
    int32_t pupilX, pupilY, pupilRadius;
    int32_t irisX, irisY, irisRadius;
};
static_assert(sizeof(circle_record) == 24);

// row(x) = (256 c0 + c1 x + c2 x^2 / 256) / 8192; all zero when the lid was not found.
struct eyelid_curve {
    int32_t present;
    int32_t constant;   // c0, 1/32 pixel
    int32_t linear;     // c1, 1/8192 row per column
    int32_t quadratic;  // c2, 2^-21 row per column squared
};

struct eyelid_record {
    eyelid_curve upper;
    eyelid_curve lower;
};
static_assert(sizeof(eyelid_record) == 32);

struct segmentation_record {
    uint32_t qualityWord;
    circle_record circle;
    eyelid_record eyelids;
};
static_assert(offsetof(segmentation_record, circle) == 4);
static_assert(offsetof(segmentation_record, eyelids) == 28);

struct glint_record {
    int32_t x, y, step, strength;
};

// kCodeBufferSize (records.h), 2816 bytes: the 1408-byte iris code (ten code blocks, then the mask
// block) and what the stages need beyond it.

// Shift form of a lid curve, 32-bit with an overflow guard; shifts round toward minus infinity.
inline int32_t eyelid_row(const eyelid_curve& curve, int32_t x) {
    const int32_t c0 = curve.constant;
    const int32_t c1 = curve.linear;
    const int32_t c2 = curve.quadratic;
    const int64_t limit =
        c2 != 0 ? (int64_t{1} << 30) / (c2 < 0 ? -int64_t{c2} : int64_t{c2}) : (int64_t{1} << 30);
    uint32_t s;  // wrapping 32-bit arithmetic, as the curve's consumers compute it
    const uint32_t base = static_cast<uint32_t>(c0) << 8;
    if (int64_t{x} * x < limit) {
        // The guard keeps x^2 c2 within 32 bits.
        s = base + static_cast<uint32_t>(c1) * static_cast<uint32_t>(x) +
            static_cast<uint32_t>(
                static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(x) *
                                     static_cast<uint32_t>(c2)) >>
                8);
    } else {
        const int32_t inner = static_cast<int32_t>(
            static_cast<uint32_t>(c1) +
            static_cast<uint32_t>(
                static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(c2)) >> 8));
        s = base + static_cast<uint32_t>(x) * static_cast<uint32_t>(inner);
    }
    return static_cast<int32_t>(s) >> 13;
}

// Division form of a lid curve; both divisions truncate toward zero.
inline int32_t eyelid_row_div(const eyelid_curve& curve, int32_t x) {
    const int32_t c0 = curve.constant;
    const int32_t c1 = curve.linear;
    const int32_t c2 = curve.quadratic;
    const uint32_t magnitude = c2 < 0 ? 0u - static_cast<uint32_t>(c2) : static_cast<uint32_t>(c2);
    const uint32_t limit = c2 != 0 ? (uint32_t{1} << 31) / magnitude : (uint32_t{1} << 31);
    uint32_t s;
    const uint32_t base = static_cast<uint32_t>(c0) << 8;
    const int32_t xc2 = static_cast<int32_t>(static_cast<uint32_t>(x) * static_cast<uint32_t>(c2));
    if (static_cast<uint32_t>(x) * static_cast<uint32_t>(x) < limit) {
        const int32_t xxc2 = static_cast<int32_t>(
            static_cast<uint32_t>(x) * static_cast<uint32_t>(x) * static_cast<uint32_t>(c2));
        s = base + static_cast<uint32_t>(xxc2 / 256) +
            static_cast<uint32_t>(c1) * static_cast<uint32_t>(x);
    } else {
        const uint32_t inner = static_cast<uint32_t>(c1) + static_cast<uint32_t>(xc2 / 256);
        s = base + static_cast<uint32_t>(x) * inner;
    }
    return static_cast<int32_t>(s) / 8192;
}

// The stages, in the order the extraction driver runs them.
int32_t locate_pupil_and_iris(stage_context* context, const uint8_t* image, int32_t width,
                              int32_t height, bool fineMode, circle_record* circle);
int32_t locate_eyelids(stage_context* context, const uint8_t* image, int32_t width, int32_t height,
                       bool fineMode, int32_t pupilX, int32_t pupilY, int32_t pupilRadius,
                       int32_t irisRadius, eyelid_record* eyelids);
int32_t compute_quality_word(const uint8_t* image, int32_t width, int32_t height,
                             segmentation_record* segmentation);
int32_t find_glint(stage_context* context, const uint8_t* image, int32_t width, int32_t height,
                   int32_t stride, glint_record* glint);
int32_t measure_pupil_edge_sharpness(stage_context* context, const uint8_t* image, int32_t width,
                                     int32_t height, int32_t pupilX, int32_t pupilY,
                                     int32_t pupilRadius, int32_t angle, int32_t* sharpness,
                                     int32_t stripStride, int32_t profileLength);
int32_t normalise_and_encode(stage_context* context, const uint8_t* image, int32_t width,
                             int32_t height, const segmentation_record* segmentation,
                             uint8_t* codeBuffer);
int32_t verify_pupil_region(stage_context* context, const uint8_t* image, int32_t width,
                            int32_t height, int32_t pupilX, int32_t pupilY, int32_t irisRadius);

}  // namespace voq3
