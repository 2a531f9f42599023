// Eyelid localisation: each lid is the least-squares parabola through the strong edge pixels of
// the band of rows above (below) the pupil that holds most of the edge strength, after the edges
// that cannot belong to a lid (by place and by direction) have been removed.

#include "Eyelids.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "LocalisationPrimitives.h"

namespace voq3 {

namespace {

// The fit's sums and the fraction-free elimination outgrow 64 bits for a few hundred points, so
// they are kept in 128 bits, wrapping (never undefined) beyond that.
__extension__ typedef __int128 wide_t;
// Unsigned counterpart through which add, sub, mul and shl compute, so results wrap modulo 2^128
// instead of overflowing as signed values.
__extension__ typedef unsigned __int128 uwide_t;

wide_t add(wide_t a, wide_t b) {
    return static_cast<wide_t>(static_cast<uwide_t>(a) + static_cast<uwide_t>(b));
}
wide_t sub(wide_t a, wide_t b) {
    return static_cast<wide_t>(static_cast<uwide_t>(a) - static_cast<uwide_t>(b));
}
wide_t mul(wide_t a, wide_t b) {
    return static_cast<wide_t>(static_cast<uwide_t>(a) * static_cast<uwide_t>(b));
}
// Shifting through the unsigned type also keeps the left shift of a negative value defined.
wide_t shl(wide_t a, int n) {
    return static_cast<wide_t>(static_cast<uwide_t>(a) << n);
}
// Division truncates toward zero; the one quotient that overflows, the smallest value over -1,
// returns the dividend, which matches the wrapped negation.
wide_t div_toward_zero(wide_t a, wide_t b) {
    const wide_t smallest = static_cast<wide_t>(uwide_t{1} << 127);
    if (a == smallest && b == -1) return a;
    return a / b;
}

constexpr int32_t kMaxUnknowns = 8;  // scale shifts 8k + 5 stay below 64 bits

// Fraction-free elimination: each row below pivot p becomes pivot * row - f * pivot row, so
// nothing is divided until back substitution. A zero pivot before the last one is replaced by -1
// so the sweep can go on, and only a last diagonal of 0 fails with -1. The result is fixed point:
// a[k] carries 8k + 5 fraction bits, which >> (8j + 5) removes again when a[j] feeds an earlier
// row.
int32_t solve_wide(int32_t n, wide_t* A, wide_t* a, wide_t* b) {
    for (int32_t p = 0; p + 1 < n; ++p) {
        if (A[p * n + p] == 0) A[p * n + p] = -1;
        const wide_t pivot = A[p * n + p];
        for (int32_t r = p + 1; r < n; ++r) {
            const wide_t f = A[r * n + p];
            for (int32_t c = 0; c < n; ++c) {
                A[r * n + c] = c <= p ? 0 : sub(mul(pivot, A[r * n + c]), mul(f, A[p * n + c]));
            }
            b[r] = sub(mul(pivot, b[r]), mul(f, b[p]));
        }
    }
    for (int32_t k = n - 1; k >= 0; --k) {
        const wide_t pivot = A[k * n + k];
        if (pivot == 0) return -1;
        wide_t s = b[k];
        for (int32_t j = k + 1; j < n; ++j) s = sub(s, mul(A[k * n + j], a[j]) >> (8 * j + 5));
        // Scales s up by 2^(8k + 5) and adds half the pivot before the truncating division.
        a[k] = div_toward_zero(add(shl(s, 8 * k + 5), pivot >> 1), pivot);
    }
    return 0;
}

int64_t square(int64_t v) {
    return v * v;
}

// Squared lengths below 2^24 go to round_sqrt; larger ones are clamped to 2^32 - 1 and go to
// rounded_magnitude.
uint32_t distance(int64_t squared) {
    if (squared < (int64_t{1} << 24)) return round_sqrt(static_cast<uint32_t>(squared));
    return static_cast<uint32_t>(rounded_magnitude(
        static_cast<uint32_t>(std::min<int64_t>(squared, std::numeric_limits<uint32_t>::max()))));
}

// Frees every block it holds when it goes out of scope, so each way out of a step releases all.
class ArenaBlocks {
public:
    explicit ArenaBlocks(Arena* arena) : arena(arena) {}
    ~ArenaBlocks() {
        for (int i = 0; i < count; ++i) arena_free(arena, blocks[i]);
    }
    ArenaBlocks(const ArenaBlocks&) = delete;
    ArenaBlocks& operator=(const ArenaBlocks&) = delete;

    template <class T>
    T* Zeroed(size_t n) {
        // Failed allocations are not kept, so a caller can return -100 and the destructor frees
        // only what it obtained.
        return static_cast<T*>(Keep(arena_calloc(arena, n, sizeof(T))));
    }
    template <class T>
    T* Raw(size_t n) {
        // Rejects an n whose byte size would overflow size_t, returning null just as a failed
        // allocation would.
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
        return static_cast<T*>(Keep(arena_alloc(arena, n * sizeof(T))));
    }
    // Frees one kept block early and moves the last kept pointer into its slot; a pointer that was
    // never kept is ignored.
    void Release(void* p) {
        for (int i = 0; i < count; ++i) {
            if (blocks[i] == p) {
                arena_free(arena, p);
                blocks[i] = blocks[--count];
                return;
            }
        }
    }

private:
    void* Keep(void* p) {
        if (p != nullptr) blocks[count++] = p;
        return p;
    }
    Arena* arena;
    // Eight slots; no user in this file keeps more than four blocks at once (extract_eyelid_edges:
    // magnitude, gx, gy and the copy).
    void* blocks[8] = {};
    int count = 0;
};

}  // namespace

// The peak k is the first highest entry. The band then grows one entry per step, taking the larger
// of the next entries to the left and right (ties go right, and a side past its end counts as 0),
// until the added entries exceed three quarters of the total.
eyelid_band grow_eyelid_band(const int32_t* profile, int32_t count) {
    eyelid_band b{0, 1, 1};
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (profile[i] > profile[b.k]) b.k = i;
        total += profile[i];
    }
    // Three quarters of the total, truncated: a total of 52 gives 39, and growth stops at the
    // first sum above that.
    const int64_t enough = (3 * total) / 4;
    int64_t acc = 0;
    bool reached = false;
    for (int32_t step = 0; step < count - 1; ++step) {
        const int32_t left = b.l < b.k ? profile[b.k - b.l] : 0;
        const int32_t right = b.r < count - b.k - 1 ? profile[b.k + b.r] : 0;
        if (left > right) {
            acc += left;
            ++b.l;
        } else {
            acc += right;
            ++b.r;
        }
        if (acc > enough) {
            reached = true;
            break;
        }
    }
    // If the threshold is never reached, the band becomes the whole profile: k - l = 0 and k + r =
    // count - 1.
    if (!reached) {
        b.l = b.k;
        b.r = count - b.k - 1;
    }
    return b;
}

namespace {

struct lid_rows {
    int32_t profileBase;   // row of profile entry 0
    int32_t profileFirst;  // rows [profileFirst, profileEnd) are profiled and banded
    int32_t profileEnd;
    int32_t pointFirst;  // rows [pointFirst, pointEnd) give the points
    int32_t pointEnd;
    int32_t mean;
};

// Copies of the points one lid would give before its band is cleared: enough room for its list.
int64_t copies_bound(const int32_t* e, int32_t width, const lid_rows& lid) {
    int64_t copies = 0;
    for (int32_t y = lid.pointFirst; y < lid.pointEnd; ++y) {
        for (int32_t x = 2; x <= width - 3; ++x) {
            const int32_t v = e[y * width + x];
            // lid.mean is above 40 whenever this runs, so the division is defined.
            if (v > lid.mean) copies += v / lid.mean;
        }
    }
    return copies;
}

// One lid: profile, band, clearing, points, fit. `fitted` tells whether a curve was fitted.
int32_t fit_lid(stage_context* context, int32_t* e, int32_t width, int32_t bandLength,
                const lid_rows& lid, int32_t* profile, int32_t* xs, int32_t* ys,
                eyelid_curve* curve) {
    // The profile buffer is shared by both lids, so it is cleared to its full length first.
    std::fill(profile, profile + bandLength, 0);
    for (int32_t i = lid.profileFirst; i < lid.profileEnd; ++i) {
        int64_t sum = 0;
        for (int32_t x = 2; x <= width - 3; ++x) sum += e[i * width + x];
        // Stored at i - profileBase; the row ranges set by the caller keep this index below
        // bandLength.
        profile[i - lid.profileBase] = static_cast<int32_t>(sum);
    }
    if (bandLength > 0) {
        const int32_t smoothed = smooth_profile(context, profile, bandLength, 1);
        if (smoothed < 0) return smoothed;
    }
    const eyelid_band b = grow_eyelid_band(profile, bandLength);
    for (int32_t i = lid.profileFirst; i < lid.profileEnd; ++i) {
        const int32_t at = i - lid.profileBase;
        // Only entries strictly between k - l and k + r keep their edges, so even the
        // whole-profile fallback clears entries 0 and count - 1.
        if (at <= b.k - b.l || at >= b.k + b.r) {
            for (int32_t x = 2; x <= width - 3; ++x) e[i * width + x] = 0;
        }
    }

    int32_t copies = 0;
    int32_t pixels = 0;
    for (int32_t y = lid.pointFirst; y < lid.pointEnd; ++y) {
        for (int32_t x = 2; x <= width - 3; ++x) {
            const int32_t v = e[y * width + x];
            if (v <= lid.mean) continue;
            // A pixel enters the list v / mean times, so stronger edges weigh more in the fit;
            // with mean 50, a value of 170 adds three copies.
            for (int32_t c = v / lid.mean; c > 0; --c) {
                xs[copies] = x;
                ys[copies] = y;
                ++copies;
            }
            ++pixels;
        }
    }
    // With twenty or fewer distinct pixels the curve stays as it was, which for
    // extract_eyelid_edges is the reset record.
    if (pixels <= 20) return 0;
    int32_t coefficients[3];
    // The coefficients use the fixed point of solve_wide: 5, 13 and 21 fraction bits for the
    // constant, linear and quadratic terms.
    const int32_t fitted = fit_polynomial(context, xs, ys, copies, 2, coefficients);
    if (fitted < 0) return fitted;
    *curve = eyelid_curve{1, coefficients[0], coefficients[1], coefficients[2]};
    return 0;
}

}  // namespace

bool eyelids_plausible(const eyelid_record& lids, int32_t width, int32_t height, int32_t px,
                       int32_t py, int32_t pr, int32_t ir) {
    const int32_t first = std::max(px - ir, 0);
    const int32_t last = std::min(px + ir, width - 1);
    // Over the iris's column span, an upper lid must stay inside the image and above the pupil's
    // lower edge py + pr; a single column out of range returns false.
    for (int32_t x = first; x <= last; ++x) {
        if (lids.upper.present) {
            const int32_t row = eyelid_row(lids.upper, x);
            if (row < 0 || row >= py + pr || row >= height) return false;
        }
        if (lids.lower.present) {
            const int32_t row = eyelid_row(lids.lower, x);
            // A lower lid must not rise above the pupil's top edge py - pr.
            if (row < 0 || row < py - pr || row >= height) return false;
        }
    }
    return true;
}

int32_t solve_normal_equations(int32_t n, int64_t* matrix, int64_t* solution, int64_t* rhs) {
    // Accepts 1 to 8 unknowns, widens the 64-bit system to 128 bits, and truncates the fixed-point
    // solution back to 64 bits; returns -1 for bad input or a zero last pivot.
    if (n < 1 || n > kMaxUnknowns || matrix == nullptr || solution == nullptr || rhs == nullptr) {
        return -1;
    }
    wide_t A[kMaxUnknowns * kMaxUnknowns];
    wide_t a[kMaxUnknowns] = {};
    wide_t b[kMaxUnknowns];
    for (int32_t i = 0; i < n * n; ++i) A[i] = matrix[i];
    for (int32_t i = 0; i < n; ++i) b[i] = rhs[i];
    if (solve_wide(n, A, a, b) != 0) return -1;
    for (int32_t i = 0; i < n; ++i) solution[i] = static_cast<int64_t>(static_cast<uint64_t>(a[i]));
    return 0;
}

int32_t fit_polynomial(stage_context* context, const int32_t* xs, const int32_t* ys, int32_t n,
                       int32_t degree, int32_t* coefficients) {
    // Requires at least degree + 1 points and at most 8 unknowns, else -99; returns -100 when the
    // arena runs out and -1 when solve_wide fails.
    if (context == nullptr || xs == nullptr || ys == nullptr || coefficients == nullptr ||
        degree < 0 || degree >= n || degree >= kMaxUnknowns) {
        return -99;
    }
    const int32_t unknowns = degree + 1;
    ArenaBlocks blocks(context->arena);
    // Powers sums S_0..S_2d, right-hand side R_0..R_d, matrix, solution.
    wide_t* sums =
        blocks.Zeroed<wide_t>(2 * degree + 1 + unknowns + unknowns * unknowns + unknowns);
    if (sums == nullptr) return -100;
    wide_t* rhs = sums + 2 * degree + 1;
    wide_t* matrix = rhs + unknowns;
    wide_t* solution = matrix + unknowns * unknowns;

    // Each point adds to S_k = sum of x^k for k up to 2d and R_k = sum of y x^k for k up to d,
    // with the power built up by repeated multiplication.
    for (int32_t i = 0; i < n; ++i) {
        wide_t power = 1;
        for (int32_t k = 0; k <= 2 * degree; ++k) {
            sums[k] = add(sums[k], power);
            if (k <= degree) rhs[k] = add(rhs[k], mul(ys[i], power));
            power = mul(power, xs[i]);
        }
    }
    for (int32_t r = 0; r < unknowns; ++r) {
        // Matrix entry (r, c) of the normal equations is S_{r+c}.
        for (int32_t c = 0; c < unknowns; ++c) matrix[r * unknowns + c] = sums[r + c];
    }
    if (solve_wide(unknowns, matrix, solution, rhs) != 0) return -1;
    for (int32_t k = 0; k < unknowns; ++k) {
        // For example, degree 0 through n points all at y = 10 gives S_0 = n and R_0 = 10n, so the
        // constant comes out as 320: the value 10 with 5 fraction bits.
        coefficients[k] = static_cast<int32_t>(static_cast<uint32_t>(solution[k]));
    }
    return 0;
}

int32_t box_smooth(stage_context* context, int32_t width, int32_t height, uint8_t* image,
                   int32_t radius) {
    // Each pixel becomes the mean of its (2 radius + 1)^2 window clipped to the image, truncated
    // and raised to at least 1, written back in place.
    if (context == nullptr || image == nullptr || radius < 0) return -99;
    if (width <= 0 || height <= 0) return 0;
    ArenaBlocks blocks(context->arena);
    // Row sums of each pixel's horizontal window, then the column sums of those.
    int32_t* rows = blocks.Raw<int32_t>(static_cast<size_t>(width) * height);
    if (rows == nullptr) return -100;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* line = image + static_cast<size_t>(y) * width;
        int32_t* out = rows + static_cast<size_t>(y) * width;
        int32_t sum = 0;
        // Seeds the window for x = 0: columns 0 .. radius, clipped to the row.
        for (int32_t x = 0; x <= std::min(radius, width - 1); ++x) sum += line[x];
        for (int32_t x = 0; x < width; ++x) {
            out[x] = sum;
            // After x is written the window slides to x + 1: column x + radius + 1 enters and
            // column x - radius leaves.
            if (x + radius + 1 < width) sum += line[x + radius + 1];
            if (x - radius >= 0) sum -= line[x - radius];
        }
    }
    for (int32_t x = 0; x < width; ++x) {
        const int32_t columns = std::min(x + radius, width - 1) - std::max(x - radius, 0) + 1;
        int32_t sum = 0;
        for (int32_t y = 0; y <= std::min(radius, height - 1); ++y) sum += rows[y * width + x];
        for (int32_t y = 0; y < height; ++y) {
            const int32_t lines = std::min(y + radius, height - 1) - std::max(y - radius, 0) + 1;
            // Divides by the number of cells actually inside the image; a corner with radius 1
            // averages 2 x 2 = 4 pixels.
            const int32_t mean = sum / (lines * columns);
            // Writing in place works because this pass reads only the row sums.
            image[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::max(mean, 1));
            if (y + radius + 1 < height) sum += rows[(y + radius + 1) * width + x];
            if (y - radius >= 0) sum -= rows[(y - radius) * width + x];
        }
    }
    return 0;
}

int32_t fit_eyelid_parabolas(stage_context* context, int32_t* magnitude, int32_t width,
                             int32_t height, int32_t pupilY, int32_t irisRadius,
                             eyelid_record* eyelids) {
    if (context == nullptr || magnitude == nullptr || eyelids == nullptr) return -99;
    int32_t* const e = magnitude;
    const int32_t py = pupilY;
    const int32_t ir = irisRadius;

    int64_t sumUpper = 0, sumLower = 0;
    int32_t countUpper = 0, countLower = 0;
    // Mean and count of the non-zero edge strength over the interior, split into rows above py for
    // the upper lid and the rest for the lower lid.
    for (int32_t y = 2; y <= height - 3; ++y) {
        for (int32_t x = 2; x <= width - 3; ++x) {
            const int32_t v = e[y * width + x];
            if (v == 0) continue;
            if (y < py) {
                sumUpper += v;
                ++countUpper;
            } else {
                sumLower += v;
                ++countLower;
            }
        }
    }
    const int32_t meanUpper = countUpper > 0 ? static_cast<int32_t>(sumUpper / countUpper) : 0;
    const int32_t meanLower = countLower > 0 ? static_cast<int32_t>(sumLower / countLower) : 0;
    // A lid is searched only when it has more than 40 edge pixels averaging more than 40; that
    // mean also divides the magnitudes in fit_lid.
    const bool searchUpper = meanUpper > 40 && countUpper > 40;
    const bool searchLower = meanLower > 40 && countLower > 40;
    if (!searchUpper && !searchLower) return 0;

    // Row ranges, kept inside the plane whatever circle the caller gives.
    const int32_t bandLength = std::max(ir, 0);
    const int32_t r0 = std::max(0, py - ir);
    // Upper lid: profile rows from max(py - ir, 0) to py - 1, and points from row 2 to py - 3.
    const lid_rows upper{r0, r0, std::min(py, height), 2, std::min(py - 2, height - 2), meanUpper};
    const int32_t lowerStart = std::max(py, 0);
    // Lower lid: profile rows from py to py + ir - 1 (at most height - 2), and points from py to
    // height - 3.
    const lid_rows lower{py,         lowerStart, std::min(height - 1, py + ir),
                         lowerStart, height - 2, meanLower};

    // A pixel adds magnitude / mean copies, which can outnumber the pixels of a half (the mean
    // is truncated), so the lists are sized for the copies.
    int64_t room = 1;
    // Both bounds are taken before either fit clears anything; the two halves' rows do not
    // overlap, so the upper fit's clearing leaves the lower bound valid.
    if (searchUpper) room = std::max(room, copies_bound(e, width, upper));
    if (searchLower) room = std::max(room, copies_bound(e, width, lower));

    ArenaBlocks blocks(context->arena);
    // profile, xs and ys are shared: the lower lid reuses them after the upper lid.
    int32_t* profile = blocks.Zeroed<int32_t>(static_cast<size_t>(std::max(bandLength, 1)));
    int32_t* xs = blocks.Raw<int32_t>(static_cast<size_t>(room));
    int32_t* ys = blocks.Raw<int32_t>(static_cast<size_t>(room));
    if (profile == nullptr || xs == nullptr || ys == nullptr) return -100;

    // A lid that is not searched, or that fits nothing, keeps whatever the record held.
    if (searchUpper) {
        const int32_t result =
            fit_lid(context, e, width, bandLength, upper, profile, xs, ys, &eyelids->upper);
        if (result < 0) return result;
    }
    if (searchLower) {
        const int32_t result =
            fit_lid(context, e, width, bandLength, lower, profile, xs, ys, &eyelids->lower);
        if (result < 0) return result;
    }
    return 0;
}

int32_t extract_eyelid_edges(stage_context* context, uint8_t* image, int32_t width, int32_t height,
                             int32_t pupilX, int32_t pupilY, int32_t pupilRadius,
                             int32_t irisRadius, eyelid_record* eyelids) {
    if (context == nullptr || image == nullptr || eyelids == nullptr) return -99;
    *eyelids = eyelid_record{};
    if (width <= 0 || height <= 0) return 0;
    const int32_t px = pupilX, py = pupilY, pr = pupilRadius, ir = irisRadius;

    // Smooths the caller's buffer in place before the gradients are taken.
    const int32_t smoothed = box_smooth(context, width, height, image, 1);
    if (smoothed < 0) return smoothed;

    const size_t count = static_cast<size_t>(width) * height;
    ArenaBlocks blocks(context->arena);
    int32_t* magnitude = blocks.Zeroed<int32_t>(count);
    int32_t* gx = blocks.Zeroed<int32_t>(count);
    int32_t* gy = blocks.Zeroed<int32_t>(count);
    if (magnitude == nullptr || gx == nullptr || gy == nullptr) return -100;
    sobel_gradient(height, width, image, 255, magnitude, gx, gy);
    normalise_gradient(magnitude, gx, gy, static_cast<int32_t>(count), 2, false);

    // Keep the edges inside the iris ring (and off the pupil's middle) whose darker side faces a
    // point beyond the pupil: below it for the upper lid, above it for the lower.
    const int64_t outer2 = square(int64_t{ir} + 4 + pr / 10);
    const int64_t inner2 = square((int64_t{2} * pr) / 3);
    const int32_t reach = static_cast<int32_t>((int64_t{3} * ir) / 2);
    for (int32_t y = 1; y <= height - 2; ++y) {
        for (int32_t x = 1; x <= width - 2; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            if (magnitude[i] == 0) continue;
            const int64_t dx = int64_t{x} - px;
            const int64_t d2 = square(dx) + square(int64_t{y} - py);
            if (d2 > outer2 || d2 < inner2) {
                magnitude[i] = 0;
                continue;
            }
            // The reference point lies 1.5 ir below the pupil centre for pixels at or above it,
            // and 1.5 ir above it for pixels below.
            const int64_t ry = y <= py ? int64_t{py} + reach : int64_t{py} - reach;
            const int64_t qy = y - ry;
            const int64_t q2 = square(dx) + square(qy);
            const int64_t q = distance(q2);
            // A pixel stays only if its offset from the reference point, plus its gradient scaled
            // by q / 2^15, ends within q / 3 of zero. For example, with dx = 0, gx = 0 and qy =
            // -30, (gy * 30) >> 15 must lie in 20..40.
            const int64_t u = dx + ((gx[i] * q) >> 15);
            const int64_t v = qy + ((gy[i] * q) >> 15);
            if (square(u) + square(v) > q2 / 9) magnitude[i] = 0;
        }
    }

    // An upper lid's edge has more edge strength above it than below (the lashes), a lower
    // lid's the reverse.
    int32_t* copy = blocks.Raw<int32_t>(count);
    if (copy == nullptr) return -100;
    std::memcpy(copy, magnitude, count * sizeof(int32_t));
    for (int32_t y = 2; y <= height - 3; ++y) {
        for (int32_t x = 2; x <= width - 3; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            if (magnitude[i] == 0) continue;
            const int32_t* above = copy + static_cast<size_t>(y - 2) * width + x;
            const int32_t* below = copy + static_cast<size_t>(y + 2) * width + x;
            // t is the (1, 2, 1) sum two rows above minus the same sum two rows below; above the
            // pupil a negative t removes the pixel, below it a positive t does.
            const int64_t t = int64_t{above[-2]} + 2 * int64_t{above[0]} + above[2] - below[-2] -
                              2 * int64_t{below[0]} - below[2];
            if (y < py ? t < 0 : t > 0) magnitude[i] = 0;
        }
    }
    // gx, gy and the copy are freed before the fit, which allocates from the same arena; magnitude
    // lives until the function returns.
    blocks.Release(copy);
    blocks.Release(gx);
    blocks.Release(gy);

    // Drop the pupil's own boundary, and below the pupil whatever lies outside the downward cone.
    const int64_t a = int64_t{pr} - pr / 10 - 2;
    const int64_t b = int64_t{pr} + pr / 10 + 2;
    for (int32_t y = 2; y <= height - 3; ++y) {
        for (int32_t x = 2; x <= width - 3; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            if (magnitude[i] == 0) continue;
            const int64_t dx = int64_t{x} - px;
            const int64_t dy = int64_t{y} - py;
            const int64_t d2 = square(dx) + square(dy);
            if (square(a) < d2 && d2 < square(b)) {
                magnitude[i] = 0;
            } else if (dy > 0 && (dx < 0 ? -dx : dx) > 2 * dy && d2 > square(b)) {
                magnitude[i] = 0;
            }
        }
    }

    const int32_t fitted = fit_eyelid_parabolas(context, magnitude, width, height, py, ir, eyelids);
    if (fitted < 0) return fitted;
    // An implausible pair is discarded as a whole.
    if (!eyelids_plausible(*eyelids, width, height, px, py, pr, ir)) *eyelids = eyelid_record{};
    return 0;
}

int32_t locate_eyelids(stage_context* context, const uint8_t* image, int32_t width, int32_t height,
                       bool fineMode, int32_t pupilX, int32_t pupilY, int32_t pupilRadius,
                       int32_t irisRadius, eyelid_record* eyelids) {
    if (image == nullptr || eyelids == nullptr || context == nullptr) return -99;
    if (width <= 0 || height <= 0) return -99;
    // Subsampling step: every second pixel in fine mode, every third pixel otherwise.
    const int32_t s = fineMode ? 2 : 3;
    const int32_t w = width / s;
    const int32_t h = height / s;

    uint8_t* small = static_cast<uint8_t*>(
        arena_alloc(context->arena, std::max<size_t>(static_cast<size_t>(w) * h, 1)));
    if (small == nullptr) return -100;
    for (int32_t i = 0; i < h; ++i) {
        // Samples start at pixel (1, 1); the last column read is 1 + (w - 1) s, which is at most
        // width - 1 for s of 2 or more.
        const uint8_t* line = image + static_cast<size_t>(1 + i * s) * width + 1;
        for (int32_t j = 0; j < w; ++j) small[static_cast<size_t>(i) * w + j] = line[j * s];
    }
    // Pupil and iris values are divided by s with truncation, as the image was.
    const int32_t result = extract_eyelid_edges(context, small, w, h, pupilX / s, pupilY / s,
                                                pupilRadius / s, irisRadius / s, eyelids);
    // Freed before the result is checked, so every path out releases it.
    arena_free(context->arena, small);
    if (result < 0) return result;

    // Back to full resolution: rows scale by s, columns too, so the slope keeps its value.
    for (eyelid_curve* curve : {&eyelids->upper, &eyelids->lower}) {
        // Applies to both curves, absent ones included; the constant is multiplied modulo 2^32,
        // and the quadratic division truncates toward zero.
        curve->constant =
            static_cast<int32_t>(static_cast<uint32_t>(curve->constant) * static_cast<uint32_t>(s));
        curve->quadratic /= s;
    }
    return 0;
}

}  // namespace voq3
