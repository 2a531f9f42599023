/*
 * Checks that a candidate pupil centre sits in a distinct dark disc. The image is sampled on a
 * polar grid whose rows are angles and whose columns are radii scaled by a step derived from the
 * iris radius. A threshold is taken from the filtered cumulative histogram of those samples. Dark
 * pixels are labelled into 8-connected components, and components touching the outermost column
 * are split off as rim. The candidate fails unless the remaining dark components start at least
 * two columns before the rim ones. All buffers live in a pupil_region_work set up by
 * init_pupil_region_work and freed by release_pupil_region_work.
 */
#include "PupilRegion.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "Stages.h"

namespace voq3 {

namespace {

// sin(k pi / 32) without the library's sine, so the tables are fixed at compile time; the
// series is far more exact than the tables' closest rounding decision (0.003 from a half).
constexpr double kPi = 3.14159265358979323846;

// The Taylor series runs to the x^39 term. Its argument is at most pi / 2, which keeps the
// truncation error tiny.
constexpr double SineOfEighth(int k) {  // sin(k pi / 32), k in 0..16
    const double x = k * kPi / 32;
    double term = x;
    double sum = x;
    for (int n = 1; n < 20; ++n) {
        term *= -x * x / ((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}

// Folds into the first quadrant: the second half turn flips the sign, and k above 16 is mirrored
// as 32 - k. For example, k = 40 gives -sin(8 pi / 32).
constexpr double Sine(int k) {  // sin(k pi / 32), any k in 0..63
    k %= 64;
    const double sign = k < 32 ? 1.0 : -1.0;
    k %= 32;
    return sign * SineOfEighth(k <= 16 ? k : 32 - k);
}

// Rounds halves away from zero, so -2.5 becomes -3.
constexpr int32_t RoundToInt(double v) {
    return v >= 0 ? static_cast<int32_t>(v + 0.5) : -static_cast<int32_t>(-v + 0.5);
}

using PolarTable = std::array<std::array<int32_t, 64>, kPolarWidth>;

// Entry [r][k] is round(r cos(2 pi k / 64)) for x, through Sine(k + 16), and round(r sin(2 pi k /
// 64)) for y, in coarse grid units.
constexpr PolarTable MakePolarTable(bool cosine) {
    PolarTable table{};
    for (int r = 0; r < kPolarWidth; ++r) {
        for (int k = 0; k < 64; ++k) {
            table[r][k] = RoundToInt(r * (cosine ? Sine(k + 16) : Sine(k)));
        }
    }
    return table;
}

// The taps are antisymmetric, so each pass is a smoothed difference and a flat input gives 0. The
// result is shifted right by 8.
constexpr std::array<int32_t, 16> kDerivative16Taps = {-11, -34, -89, -198, -375, -607, -835, -980,
                                                       980, 835, 607, 375,  198,  89,   34,   11};

constexpr std::array<int32_t, 32> kDerivative64Half = {
    999, 990, 972, 946, 912, 872, 826, 775, 721, 664, 607, 549, 492, 438, 385, 336,
    291, 249, 212, 178, 149, 123, 101, 82,  66,  52,  41,  32,  25,  19,  15,  11};

// Mirrors the half table with its sign flipped: taps[31] = -999 and taps[32] = 999, an
// antisymmetric 64-tap difference shifted right by 10.
constexpr std::array<int32_t, 64> MakeDerivative64() {
    std::array<int32_t, 64> taps{};
    for (int i = 0; i < 32; ++i) {
        taps[32 + i] = kDerivative64Half[i];
        taps[31 - i] = -kDerivative64Half[i];
    }
    return taps;
}

constexpr std::array<int32_t, 64> kDerivative64Taps = MakeDerivative64();

// Dark pixels are marked 255 in the binary image. Samples off the image are also 255, so they are
// bright unless the threshold reaches 255.
constexpr uint8_t kDark = 255;
constexpr uint8_t kOutside = 255;
// If the 90 % point is fewer than 16 bins past the 1 % point, the histogram is rejected as low
// contrast.
constexpr int32_t kMinSpread = 16;  // grey levels between the 1 % and 90 % points
// A run of this many negative filter values is accepted at once.
constexpr int32_t kMinNegativeRun = 4;

// Returns a pointer past kProfilePadBefore entries, so pad_profile and the kernel windows can read
// and write before index 0 and after the end. Both pads must cover 32 entries.
int32_t* AllocateProfile(Arena* arena) {
    auto* block = static_cast<int32_t*>(arena_calloc(
        arena, kProfilePadBefore + kProfileLength + kProfileRoomAfter, sizeof(int32_t)));
    return block != nullptr ? block + kProfilePadBefore : nullptr;
}

// Must step back over the front pad to hand the arena the start of the block.
void FreeProfile(Arena* arena, int32_t* profile) {
    if (profile != nullptr) arena_free(arena, profile - kProfilePadBefore);
}

// After the root is found, every node on the path is pointed straight at it, which keeps later
// lookups short.
int32_t FindRoot(label_record* record, int32_t label) {
    int32_t root = label;
    while (record->parent[root] != root) root = record->parent[root];
    while (record->parent[label] != root) {
        const int32_t next = record->parent[label];
        record->parent[label] = root;
        label = next;
    }
    return root;
}

}  // namespace

const std::array<std::array<int32_t, 64>, kPolarWidth> polar_x_table = MakePolarTable(true);
const std::array<std::array<int32_t, 64>, kPolarWidth> polar_y_table = MakePolarTable(false);

const profile_kernel derivative16_kernel = {kDerivative16Taps.data(), 16, 8};
const profile_kernel derivative64_kernel = {kDerivative64Taps.data(), 64, 10};

// The struct is zeroed first, so a failed allocation can release only what was obtained.
int32_t init_pupil_region_work(stage_context* context, pupil_region_work* work, int32_t width,
                               int32_t height, int32_t step, int32_t polarHeight,
                               int32_t polarWidth) {
    *work = pupil_region_work{};
    Arena* arena = context->arena;
    work->arena = arena;
    work->width = width;
    work->height = height;
    work->step = step;
    work->polarWidth = polarWidth;
    work->polarHeight = polarHeight;

    // polarWidth and polarHeight are widened before the product, so the multiplication is done in
    // size_t.
    const size_t pixels = static_cast<size_t>(polarWidth) * static_cast<size_t>(polarHeight);
    const size_t bordered =
        static_cast<size_t>(polarWidth + 2) * static_cast<size_t>(polarHeight + 2);
    work->polar = static_cast<uint8_t*>(arena_calloc(arena, pixels, 1));
    work->binary = static_cast<uint8_t*>(arena_calloc(arena, pixels, 1));
    work->labels = static_cast<uint8_t*>(arena_calloc(arena, pixels, 1));
    work->rim = static_cast<uint8_t*>(arena_calloc(arena, pixels, 1));

    histogram_record& h = work->histogram;
    h.bins = static_cast<int32_t*>(arena_calloc(arena, kProfileLength, sizeof(int32_t)));
    h.cumulative = AllocateProfile(arena);
    h.filtered1 = AllocateProfile(arena);
    h.filtered2 = AllocateProfile(arena);
    h.filtered3 = AllocateProfile(arena);

    label_record& l = work->label;
    l.binary = work->binary;
    l.labels = work->labels;
    l.width = polarWidth;
    l.height = polarHeight;
    l.capacity = kLabelCapacity;
    // There is a one-pixel zero frame on every side, which lets label_raster read neighbours
    // without bounds checks.
    l.bordered = static_cast<int32_t*>(arena_calloc(arena, bordered, sizeof(int32_t)));
    l.parent = static_cast<int32_t*>(arena_calloc(arena, kLabelCapacity, sizeof(int32_t)));
    l.size = static_cast<int32_t*>(arena_calloc(arena, kLabelCapacity, sizeof(int32_t)));
    l.resolution = static_cast<uint8_t*>(arena_calloc(arena, 256, 1));

    if (work->polar == nullptr || work->binary == nullptr || work->labels == nullptr ||
        work->rim == nullptr || h.bins == nullptr || h.cumulative == nullptr ||
        h.filtered1 == nullptr || h.filtered2 == nullptr || h.filtered3 == nullptr ||
        l.bordered == nullptr || l.parent == nullptr || l.size == nullptr ||
        l.resolution == nullptr) {
        release_pupil_region_work(work);
        return kOutOfMemory;
    }
    // Every label starts as its own root with size 1. These arrays are never reset here, so each
    // work set serves one labelling.
    for (int32_t i = 0; i < kLabelCapacity; ++i) {
        l.parent[i] = i;
        l.size[i] = 1;
    }
    return 0;
}

void release_pupil_region_work(pupil_region_work* work) {
    Arena* arena = work->arena;
    arena_free(arena, work->polar);
    arena_free(arena, work->binary);
    arena_free(arena, work->labels);
    arena_free(arena, work->rim);
    arena_free(arena, work->histogram.bins);
    FreeProfile(arena, work->histogram.cumulative);
    FreeProfile(arena, work->histogram.filtered1);
    FreeProfile(arena, work->histogram.filtered2);
    FreeProfile(arena, work->histogram.filtered3);
    arena_free(arena, work->label.bordered);
    arena_free(arena, work->label.parent);
    arena_free(arena, work->label.size);
    arena_free(arena, work->label.resolution);
    // Clearing the pointers prevents a second release or a later check from using freed blocks.
    work->polar = work->binary = work->labels = work->rim = nullptr;
    work->histogram = histogram_record{};
    work->label.bordered = work->label.parent = work->label.size = nullptr;
    work->label.resolution = nullptr;
}

int32_t verify_pupil_region(stage_context* context, const uint8_t* image, int32_t width,
                            int32_t height, int32_t pupilX, int32_t pupilY, int32_t irisRadius) {
    // The centre and the samples use a grid of about one 25th of the iris radius. For example, an
    // iris radius of 100 gives step 4, and any radius below 50 gives step 1.
    const int32_t step = std::max(irisRadius / 25, 1);
    pupil_region_work work;
    if (init_pupil_region_work(context, &work, width, height, step, kPolarHeight, kPolarWidth) !=
        0) {
        return kOutOfMemory;
    }
    work.image = image;
    const int32_t result = check_pupil_region(&work, pupilX, pupilY);
    release_pupil_region_work(&work);
    return result;
}

int32_t check_pupil_region(pupil_region_work* work, int32_t pupilX, int32_t pupilY) {
    if (work->image == nullptr || work->polar == nullptr || work->step <= 0 ||
        work->polarWidth != kPolarWidth || work->polarHeight != kPolarHeight) {
        return kInvalidArgument;
    }
    const int32_t step = work->step;
    // The centre is snapped down to the coarse grid before the offsets are added, so a sample
    // lands on a multiple of step.
    const int32_t cx = pupilX / step;
    const int32_t cy = pupilY / step;
    for (int32_t k = kPolarHeight - 1; k >= 0; --k) {
        // Angle k goes to row kPolarHeight - 1 - k, which stores the angles in reverse. Column r
        // is the sample radius.
        uint8_t* row = work->polar + static_cast<size_t>(kPolarHeight - 1 - k) * kPolarWidth;
        for (int32_t r = 0; r < kPolarWidth; ++r) {
            // 64-bit, so a centre far off the image cannot overflow on its way to "outside".
            const int64_t x = (int64_t{cx} + polar_x_table[r][k]) * step;
            const int64_t y = (int64_t{cy} + polar_y_table[r][k]) * step;
            row[r] = x < 0 || x >= work->width || y < 0 || y >= work->height
                         ? kOutside
                         : work->image[y * work->width + x];
        }
    }
    return check_polar_region(work);
}

int32_t check_polar_region(pupil_region_work* work) {
    histogram_record& h = work->histogram;
    label_record& l = work->label;
    if (work->polar == nullptr || work->binary == nullptr || work->labels == nullptr ||
        work->rim == nullptr || h.bins == nullptr || l.bordered == nullptr) {
        return kInvalidArgument;
    }
    const int32_t width = work->polarWidth;
    const int32_t height = work->polarHeight;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);

    std::fill_n(h.bins, kProfileLength, 0);
    // The histogram counts every polar sample, including the 255 given to points off the image.
    for (size_t i = 0; i < count; ++i) ++h.bins[work->polar[i]];
    uint8_t threshold = 0;
    if (const int32_t result = histogram_threshold(&h, &threshold); result != 0) return result;

    // Values up to and including the threshold are dark.
    for (size_t i = 0; i < count; ++i) work->binary[i] = work->polar[i] <= threshold ? kDark : 0;
    if (const int32_t result = label_components(&l); result != 0) return result;

    // Components that reach the rim are lid, lash or iris shadow rather than pupil.
    std::array<bool, 256> atRim{};
    for (int32_t y = 0; y < height; ++y) {
        // Only the last column, the largest radius, decides whether a component reaches the rim.
        const uint8_t label = work->labels[static_cast<size_t>(y) * width + width - 1];
        if (label != 0) atRim[label] = true;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t label = work->labels[i];
        // Rim components are moved from labels to rim, so the two images hold disjoint sets of
        // components.
        work->rim[i] = atRim[label] ? label : 0;
        if (atRim[label]) work->labels[i] = 0;
    }
    // If either image is empty, its column is width. With no inner component, inner is width, so
    // the check always fails.
    const int32_t inner = first_nonzero_column(work->labels, width, height);
    const int32_t outer = first_nonzero_column(work->rim, width, height);
    if (inner >= outer - 1) return kPupilNotDistinct;
    return 0;
}

int32_t histogram_threshold(histogram_record* histogram, uint8_t* threshold) {
    if (histogram->bins == nullptr || histogram->cumulative == nullptr ||
        histogram->filtered1 == nullptr || histogram->filtered2 == nullptr ||
        histogram->filtered3 == nullptr) {
        return kInvalidArgument;
    }
    const int32_t* bins = histogram->bins;
    int32_t* c = histogram->cumulative;
    // Value 0 is left out of the count; entry k counts the values 1..k + 1.
    int32_t running = 0;
    // The last entry gets no extra bin, so total is the count of values 1..kProfileLength - 1.
    for (int32_t k = 0; k < kProfileLength; ++k) {
        if (k + 1 < kProfileLength) running += bins[k + 1];
        c[k] = running;
    }
    const int64_t total = c[kProfileLength - 1];
    // Returns the first bin whose cumulative count is strictly above the given share of the total,
    // or -1. With a total of 0, every call returns -1, which is then reported as low contrast.
    const auto firstAbove = [&](int64_t permille) {
        const int64_t limit = total * permille / 1000;
        for (int32_t k = 0; k < kProfileLength; ++k) {
            if (c[k] > limit) return k;
        }
        return -1;
    };
    const int32_t k1 = firstAbove(10);
    const int32_t k2 = firstAbove(900);
    const int32_t k3 = firstAbove(980);
    if (k2 - k1 < kMinSpread) return kPupilLowContrast;

    int32_t* f1 = histogram->filtered1;
    int32_t* f2 = histogram->filtered2;
    int32_t* f3 = histogram->filtered3;
    // Each input is padded by at least half its kernel's length, which the windows in
    // convolve_profile need: 8 for 16 taps and 32 for 64 taps.
    pad_profile(c, kProfileLength, 32);
    convolve_profile(c, kProfileLength, derivative16_kernel, f1);
    pad_profile(f1, kProfileLength, 8);
    convolve_profile(f1, kProfileLength, derivative16_kernel, f2);
    pad_profile(f2, kProfileLength, 32);
    convolve_profile(f2, kProfileLength, derivative64_kernel, f3);

    // The start of the first negative run of some length between the 1 % and 98 % points; a
    // short run only holds the place until a later run starts.
    int32_t p = 0;
    bool accepted = false;
    int32_t run = 0;
    // The search stops at the 98 % point. If no run reaches the minimum length, p is the start of
    // the last negative run seen, or 0 when there was none.
    for (int32_t j = k1; j < k3 && !accepted; ++j) {
        if (f3[j] < 0) {
            if (run == 0) p = j;
            if (++run >= kMinNegativeRun) accepted = true;
        } else {
            run = 0;
        }
    }

    int32_t d = -1;
    // d is the distance from p to the first positive value at or after p. If there is none, there
    // is no threshold.
    for (int32_t j = p; j < kProfileLength; ++j) {
        if (f3[j] > 0) {
            d = j - p;
            break;
        }
    }
    if (d < 0) return kPupilNoThreshold;
    // The range is inclusive, so it also takes in the first positive value at p + d.
    const int32_t centroid = weighted_centroid(f3 + p, f3 + p + d);
    if (centroid == kPupilNoThreshold) return kPupilNoThreshold;
    *threshold = static_cast<uint8_t>(p + centroid / 2);
    return 0;
}

// Repeats the end values half entries outward on each side. This writes into the pads that
// AllocateProfile reserved.
void pad_profile(int32_t* profile, int32_t length, int32_t half) {
    std::fill(profile - half, profile, profile[0]);
    std::fill(profile + length, profile + length + half, profile[length - 1]);
}

void convolve_profile(const int32_t* in, int32_t length, const profile_kernel& kernel,
                      int32_t* out) {
    for (int32_t k = 0; k < length; ++k) {
        // The window is centred on k: for 16 taps it covers in[k - 8] to in[k + 7].
        const int32_t* window = in + k - kernel.length / 2;
        // 64-bit: the third filter's taps times the second's output overflow 32 bits.
        int64_t sum = 0;
        for (int32_t i = 0; i < kernel.length; ++i) sum += int64_t{kernel.taps[i]} * window[i];
        out[k] = static_cast<int32_t>(sum >> kernel.shift);
    }
}

// Weights are 1-based, so that a lone first element still counts, and the result is turned back to
// a 0-based offset. A zero sum has no centroid.
int32_t weighted_centroid(const int32_t* first, const int32_t* last) {
    int64_t sum = 0;
    int64_t weighted = 0;
    for (const int32_t* v = first; v <= last; ++v) {
        sum += *v;
        // Example: values 2, 2 give weighted = 6 and sum = 4, and 6 / 4 - 1 = 0 after integer
        // division.
        weighted += (v - first + 1) * int64_t{*v};
    }
    if (sum == 0) return kPupilNoThreshold;
    return static_cast<int32_t>(weighted / sum - 1);
}

int32_t label_components(label_record* record) {
    if (record->binary == nullptr || record->labels == nullptr || record->bordered == nullptr ||
        record->parent == nullptr || record->size == nullptr || record->resolution == nullptr) {
        return kInvalidArgument;
    }
    const int32_t width = record->width;
    const int32_t height = record->height;
    const int32_t stride = width + 2;
    // The whole bordered buffer is cleared, so the frame stays 0 and earlier labels are gone.
    std::fill_n(record->bordered, static_cast<size_t>(stride) * (height + 2), 0);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            record->bordered[(y + 1) * stride + x + 1] = record->binary[y * width + x];
        }
    }
    if (const int32_t result = label_raster(record); result != 0) return result;

    // Labels at or above capacity map to 0. Label 0 is its own root, so background stays 0.
    for (int32_t label = 255; label >= 0; --label) {
        record->resolution[label] =
            static_cast<uint8_t>(label < record->capacity ? FindRoot(record, label) : 0);
    }
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const int32_t label = record->bordered[(y + 1) * stride + x + 1];
            // Only an image far larger than the polar one could use labels past the table.
            record->labels[y * width + x] = static_cast<uint8_t>(
                label < 256 ? record->resolution[label] : FindRoot(record, label));
        }
    }
    return 0;
}

// A single raster pass. Each set pixel looks at the four neighbours already visited (upper-left,
// up, upper-right and left), which gives 8-connectivity.
int32_t label_raster(label_record* record) {
    const int32_t stride = record->width + 2;
    int32_t next = 1;
    for (int32_t y = 1; y <= record->height; ++y) {
        for (int32_t x = 1; x <= record->width; ++x) {
            int32_t* pixel = record->bordered + y * stride + x;
            if (*pixel == 0) continue;
            const std::array<int32_t, 4> neighbours = {pixel[-stride - 1], pixel[-stride],
                                                       pixel[-stride + 1], pixel[-1]};
            int32_t smallest = 0;
            for (const int32_t n : neighbours) {
                if (n != 0 && (smallest == 0 || n < smallest)) smallest = n;
            }
            if (smallest == 0) {
                // Labels start at 1. Running out of labels fails the whole check instead of
                // merging components.
                if (next >= record->capacity) return kTooManyLabels;
                *pixel = next++;
                continue;
            }
            *pixel = smallest;
            // All labelled neighbours are merged with the smallest, so components that meet at
            // this pixel become one set.
            for (const int32_t n : neighbours) {
                if (n != 0) union_labels(record, smallest, n);
            }
        }
    }
    return 0;
}

void union_labels(label_record* record, int32_t a, int32_t b) {
    const int32_t rootA = FindRoot(record, a);
    const int32_t rootB = FindRoot(record, b);
    if (rootA == rootB) return;
    // Union by size: the smaller tree is hung under the larger root. On a tie, a's root stays the
    // root.
    if (record->size[rootA] < record->size[rootB]) {
        record->parent[rootA] = rootB;
        record->size[rootB] += record->size[rootA];
    } else {
        record->parent[rootB] = rootA;
        record->size[rootA] += record->size[rootB];
    }
}

// Scans column by column, so the result is the smallest column that holds any non-zero pixel.
int32_t first_nonzero_column(const uint8_t* image, int32_t width, int32_t height) {
    for (int32_t x = 0; x < width; ++x) {
        for (int32_t y = 0; y < height; ++y) {
            if (image[static_cast<size_t>(y) * width + x] != 0) return x;
        }
    }
    return width;
}

}  // namespace voq3
