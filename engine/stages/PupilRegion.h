#pragma once
// Pupil-region verification (its stage call is in Stages.h): the lower half of a disc around
// the pupil centre, sampled into a small polar image, must hold a dark region that starts well
// inside any dark region reaching the disc's rim.

#include <array>
#include <cstdint>

#include "arena.h"
#include "records.h"

namespace voq3 {

struct stage_context;

constexpr int32_t kPolarWidth = 21;   // radius steps 0..20
constexpr int32_t kPolarHeight = 32;  // angle steps over the lower half
constexpr int32_t kLabelCapacity = 300;

// Failure codes of the verification; running out of arena is kOutOfMemory, a missing buffer
// kInvalidArgument.
constexpr int32_t kPupilLowContrast = -51;
constexpr int32_t kPupilNotDistinct = -54;
constexpr int32_t kPupilNoThreshold = -59;
constexpr int32_t kTooManyLabels = -1;

// X[r][k] = round(r cos(k pi / 32)), Y[r][k] = round(r sin(k pi / 32)).
extern const std::array<std::array<int32_t, 64>, kPolarWidth> polar_x_table;
extern const std::array<std::array<int32_t, 64>, kPolarWidth> polar_y_table;

struct profile_kernel {
    const int32_t* taps;
    int32_t length;
    int32_t shift;
};
extern const profile_kernel derivative16_kernel;
extern const profile_kernel derivative64_kernel;

// Room around each 256-entry profile for the padding the convolutions read.
constexpr int32_t kProfileLength = 256;
constexpr int32_t kProfilePadBefore = 32;
constexpr int32_t kProfileRoomAfter = 256;

// Each profile points at its entry 0, with kProfilePadBefore entries before it and
// kProfileRoomAfter after it.
struct histogram_record {
    int32_t* bins;
    int32_t* cumulative;
    int32_t* filtered1;
    int32_t* filtered2;
    int32_t* filtered3;
};

// Labels the dark (non-zero) pixels of `binary` (width x height bytes) into `labels`: each dark
// pixel gets the root label of its 8-connected component, background 0.
struct label_record {
    const uint8_t* binary;
    uint8_t* labels;
    int32_t width;
    int32_t height;
    int32_t* bordered;  // (width + 2) x (height + 2), a zero pixel around the image
    int32_t* parent;
    int32_t* size;
    int32_t capacity;
    uint8_t* resolution;  // 256 entries
};

struct pupil_region_work {
    Arena* arena;
    const uint8_t* image;
    int32_t width;
    int32_t height;
    int32_t step;
    int32_t polarWidth;
    int32_t polarHeight;
    uint8_t* polar;   // polarHeight rows of polarWidth samples
    uint8_t* binary;  // 255 where dark
    uint8_t* labels;  // root labels; the inner components once the rim ones are split off
    uint8_t* rim;     // the components that reach the last column
    histogram_record histogram;
    label_record label;
};

// Zero-fills the record and takes every buffer from the arena; kOutOfMemory (nothing held) when
// the arena runs out. The caller sets `image`.
int32_t init_pupil_region_work(stage_context* context, pupil_region_work* work, int32_t width,
                               int32_t height, int32_t step, int32_t polarHeight,
                               int32_t polarWidth);
// Returns every buffer to the arena.
void release_pupil_region_work(pupil_region_work* work);

// Samples the polar image around the pupil and judges it.
int32_t check_pupil_region(pupil_region_work* work, int32_t pupilX, int32_t pupilY);
// Judges the polar image already in `work->polar`: threshold, labelling, rim split.
int32_t check_polar_region(pupil_region_work* work);

// Dark/bright threshold from `bins` (the histogram of the samples).
int32_t histogram_threshold(histogram_record* histogram, uint8_t* threshold);
// Repeats the first value into the `half` entries before the profile and the last value into
// the `half` entries after it.
void pad_profile(int32_t* profile, int32_t length, int32_t half);
// out[k] = (sum of tap[i] x in[k - length/2 + i]) >> shift, reading the padding beyond the ends.
void convolve_profile(const int32_t* in, int32_t length, const profile_kernel& kernel,
                      int32_t* out);
// (sum (i + 1) v_i) / (sum v_i) - 1 over first..last inclusive; kPupilNoThreshold when the sum
// is 0.
int32_t weighted_centroid(const int32_t* first, const int32_t* last);

// 0, or kTooManyLabels when a new label would reach the capacity.
int32_t label_components(label_record* record);
int32_t label_raster(label_record* record);
void union_labels(label_record* record, int32_t a, int32_t b);

// The smallest column holding a non-zero pixel, or width when there is none.
int32_t first_nonzero_column(const uint8_t* image, int32_t width, int32_t height);

}  // namespace voq3
