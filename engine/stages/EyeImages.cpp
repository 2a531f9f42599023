/*
 * Builds the masked eye image on a copy of the input. A 0/1 label map with a three-cell border is
 * drawn, smoothed by a 7 x 7 binomial into weights from 0 to 4096, and used to blend the copy
 * toward a fixed grey; the blended copy is then cropped and scaled around the iris. The drawing,
 * smoothing and blending happen twice on the same map, which is re-zeroed in between: first the
 * iris disc toward 200, then the eye opening minus the parts beyond the lids toward 128. Where the
 * second weight is 0 the first result is replaced, and elsewhere it stays. All arithmetic is
 * integer, and 32-bit sums are wrapped explicitly.
 */
#include "EyeImages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "records.h"

namespace voq3 {
namespace {

constexpr int32_t kBorder = 3;  // the label map reaches this far beyond the image on every side
// Grey that the first blend gives everything outside the smoothed iris disc.
constexpr int32_t kIrisLevel = 200;
// Grey for pixels outside the eye opening or beyond the lids, and for crop pixels that fall off
// the input.
constexpr int32_t kOutsideLevel = 128;

// The renderers work in 32-bit fixed point; sums wrap as 32-bit values instead of overflowing.
int32_t Wrap(int64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// Clamps before the unsigned square root: zero and negative values give 0, and values above 2^32 -
// 1 are taken as 2^32 - 1.
uint32_t SqrtOf(int64_t v) {
    if (v <= 0) return 0;
    return int_sqrt(v > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(v));
}

// Row access into the bordered map; row(m) is map row m, which holds image row m - 3.
struct MapView {
    uint16_t* cells;
    int32_t width;   // iw + 6
    int32_t height;  // ih + 6
    explicit MapView(const label_map& map)
        : cells(map.cells), width(map.iw + 2 * kBorder), height(map.ih + 2 * kBorder) {}
    uint16_t* row(int32_t mapRow) const { return cells + static_cast<size_t>(mapRow) * width; }
};

// Eight 16-bit lanes (GCC vector extension); lane arithmetic wraps modulo 2^16, just as the uint16
// cells do.
typedef uint16_t u16x8 __attribute__((vector_size(16)));

// The memcpy makes the 16-byte load valid at any alignment, since the spans start at arbitrary
// cells.
inline u16x8 load8(const uint16_t* p) {
    u16x8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sets the cells of image row y, image columns x0..x1, to 1, clipped to the map.
void SetSpan(const MapView& map, int64_t y, int64_t x0, int64_t x1) {
    // Only image rows -3 .. ih + 2 exist in the map, so a span on any other row is dropped;
    // columns are clipped to -3 .. iw + 2 in the same way.
    if (y < -kBorder || y > map.height - 1 - kBorder) return;
    x0 = std::max<int64_t>(x0, -kBorder);
    x1 = std::min<int64_t>(x1, map.width - 1 - kBorder);
    if (x0 > x1) return;
    uint16_t* row = map.row(static_cast<int32_t>(y) + kBorder);
    std::fill(row + (x0 + kBorder), row + (x1 + kBorder) + 1, uint16_t{1});
}

// Each row from cy - r + 1 to cy + r - 2 gets the 2h cells cx - h .. cx + h - 1, with h the root
// of r^2 - dy^2, so the disc sits half a cell up and to the left of the centre.
void FillIrisDisc(const MapView& map, int32_t cx, int32_t cy, int32_t r) {
    const int64_t first = std::max<int64_t>(int64_t{cy} - r + 1, -kBorder);
    const int64_t last = std::min<int64_t>(int64_t{cy} + r - 2, map.height - 1 - kBorder);
    for (int64_t y = first; y <= last; ++y) {
        const int64_t dy = y - cy;
        const int64_t h = SqrtOf(int64_t{r} * r - dy * dy);
        SetSpan(map, y, cx - h, cx + h - 1);
    }
}

}  // namespace

void crop_eye_image(const uint8_t* image, int32_t iw, int32_t ih, int32_t cx, int32_t cy, int32_t r,
                    uint8_t* output, int32_t ow, int32_t oh) {
    // Input pixels per output pixel in 16.16, so that r input pixels span 100 output pixels; r =
    // 50 gives 32768, which is half a pixel.
    const int32_t step = Wrap(int64_t{r} * 65536 / 100);
    // Puts output column ow / 2 on cx; for example, ow = 640 with step 32768 starts at cx - 160
    // whole pixels.
    const int32_t x0 = Wrap(int64_t{cx} * 65536 - int64_t{ow / 2} * step);
    const int32_t y0 = Wrap(int64_t{cy} * 65536 - int64_t{oh / 2} * step);
    for (int32_t i = 0; i < oh; ++i) {
        // The +128 rounds the position to the nearest 1/256 pixel before its top eight fraction
        // bits become the weight fy.
        const int32_t y = Wrap(int64_t{y0} + 128 + int64_t{i} * step);
        const int32_t iy = y >> 16;
        const int32_t fy = (y >> 8) & 255;
        uint8_t* out = output + static_cast<size_t>(i) * ow;
        for (int32_t j = 0; j < ow; ++j) {
            const int32_t x = Wrap(int64_t{x0} + 128 + int64_t{j} * step);
            const int32_t ix = x >> 16;
            const int32_t fx = (x >> 8) & 255;
            // A pixel whose 2 x 2 neighbourhood would start before the input or reach past its
            // last row or column gets the outside grey.
            if (ix < 0 || ix >= iw - 1 || iy < 0 || iy >= ih - 1) {
                out[j] = kOutsideLevel;
                continue;
            }
            const uint8_t* p = image + static_cast<size_t>(iy) * iw + ix;
            const int32_t p00 = p[0];
            const int32_t p01 = p[1];
            const int32_t p10 = p[iw];
            const int32_t p11 = p[iw + 1];
            // Each axis weights in 1/256, so the sum is in 1/65536 and at most 255 * 65536, which
            // fits in 32 bits; the >> 16 truncates it back to 0..255.
            out[j] = static_cast<uint8_t>(
                ((p01 * (256 - fy) + p11 * fy) * fx + (p00 * (256 - fy) + p10 * fy) * (256 - fx)) >>
                16);
        }
    }
}

void binomial_smooth7(const label_map& label) {
    const MapView map(label);
    // Both passes work in place: the original cells that a sum still needs (three rows above, or
    // three cells to the left) are carried along, since the cells already hold sums. Row after row
    // keeps the reads sequential, eight cells at a time; 16-bit lanes give the cells' own
    // truncation of the sums. The carried rows hold a strip of columns at a time, all of any map
    // that extraction makes.
    constexpr int32_t kStrip = 2048;
    // Four rows of up to 2048 + 6 cells on the stack: the three carried originals above the
    // current row and the saved original of the current row, rotated once per row.
    uint16_t carried[4][kStrip + 2 * kBorder];
    // The vertical pass covers every map column, border columns too, because the horizontal pass
    // reads three cells on either side of each image column; border rows keep their originals.
    for (int32_t first = 0; first < map.width; first += kStrip) {
        const int32_t count = std::min(kStrip, map.width - first);
        const size_t stripBytes = static_cast<size_t>(count) * sizeof(uint16_t);
        uint16_t* above3 = carried[0];
        uint16_t* above2 = carried[1];
        uint16_t* above1 = carried[2];
        uint16_t* saved = carried[3];
        std::memcpy(above3, map.row(0) + first, stripBytes);
        std::memcpy(above2, map.row(1) + first, stripBytes);
        std::memcpy(above1, map.row(2) + first, stripBytes);
        for (int32_t m = kBorder; m < map.height - kBorder; ++m) {
            uint16_t* here = map.row(m) + first;
            const uint16_t* below1 = map.row(m + 1) + first;
            const uint16_t* below2 = map.row(m + 2) + first;
            const uint16_t* below3 = map.row(m + 3) + first;
            // The current row must be saved before it is overwritten, since its original serves as
            // a row above for the next three rows.
            std::memcpy(saved, here, stripBytes);
            int32_t c = 0;
            for (; c + 8 <= count; c += 8) {
                // A 0/1 map gives column sums of at most 64 and final sums of at most 64 * 64 =
                // 4096, which fits the 16-bit lanes and is exactly blend_toward_level's full
                // weight.
                const u16x8 sum = load8(above3 + c) + 6 * load8(above2 + c) +
                                  15 * load8(above1 + c) + 20 * load8(saved + c) +
                                  15 * load8(below1 + c) + 6 * load8(below2 + c) +
                                  load8(below3 + c);
                std::memcpy(here + c, &sum, sizeof sum);
            }
            for (; c < count; ++c) {
                const uint32_t sum = above3[c] + 6u * above2[c] + 15u * above1[c] + 20u * saved[c] +
                                     15u * below1[c] + 6u * below2[c] + below3[c];
                here[c] = static_cast<uint16_t>(sum);
            }
            // Rotates the buffers so that the oldest one saves the next row's original.
            uint16_t* freed = above3;
            above3 = above2;
            above2 = above1;
            above1 = saved;
            saved = freed;
        }
    }
    // original[k] holds the original of cell start - 3 + k of the row: the strip's cells and the
    // three on each side, the left ones carried over from the strip before.
    uint16_t* original = carried[0];
    for (int32_t m = kBorder; m < map.height - kBorder; ++m) {
        uint16_t* row = map.row(m);
        // For the first strip, original[0..5] holds columns 0..5: three border columns and the
        // first three image columns.
        std::memcpy(original, row, 2 * kBorder * sizeof(uint16_t));
        for (int32_t start = kBorder; start < map.width - kBorder; start += kStrip) {
            const int32_t end = std::min(start + kStrip, map.width - kBorder);
            // Appends columns start + 3 .. end + 2; end is at most width - 3, so the right-hand
            // reads stay inside the row.
            std::memcpy(original + 2 * kBorder, row + start + kBorder,
                        static_cast<size_t>(end - start) * sizeof(uint16_t));
            int32_t c = start;
            for (; c + 8 <= end; c += 8) {
                const uint16_t* o = original + kBorder + (c - start);
                const u16x8 sum = load8(o - 3) + 6 * load8(o - 2) + 15 * load8(o - 1) +
                                  20 * load8(o) + 15 * load8(o + 1) + 6 * load8(o + 2) +
                                  load8(o + 3);
                std::memcpy(row + c, &sum, sizeof sum);
            }
            for (; c < end; ++c) {
                const uint16_t* o = original + kBorder + (c - start);
                const uint32_t sum =
                    o[-3] + 6u * o[-2] + 15u * o[-1] + 20u * o[0] + 15u * o[1] + 6u * o[2] + o[3];
                row[c] = static_cast<uint16_t>(sum);
            }
            // The last six originals (columns end - 3 .. end + 2) move to the front for the strip
            // that starts at end.
            std::memmove(original, original + (end - start), 2 * kBorder * sizeof(uint16_t));
        }
    }
}

void blend_toward_level(uint8_t* copy, int32_t level, const label_map& label) {
    const MapView map(label);
    // Only image cells are read, so the border's scratch values never reach the copy.
    for (int32_t y = 0; y < label.ih; ++y) {
        const uint16_t* weights = map.row(y + kBorder) + kBorder;
        uint8_t* pixels = copy + static_cast<size_t>(y) * label.iw;
        for (int32_t x = 0; x < label.iw; ++x) {
            const int32_t w = weights[x];
            // A weight of 4096 keeps the pixel and a weight of 0 gives level; with w = 2048, pixel
            // 100 and level 200 the result is (204800 + 409600) >> 12 = 150.
            pixels[x] = static_cast<uint8_t>((w * pixels[x] + (4096 - w) * level) >> 12);
        }
    }
}

void fill_eye_opening(const label_map& label, int32_t cx, int32_t cy, int32_t r) {
    const MapView map(label);
    // The almond where the two circles of radius h, centred c above and below the iris centre,
    // overlap, widened by 10/9.
    const int64_t c = int64_t{6} * r / 5;
    // For r = 100: c = 120, h = 227 and reach = 107; on the centre row t = 120, and the root of
    // 227^2 - 120^2 is about 193, which the 10/9 widening raises to about 214.
    const int64_t h = 28 * c / 15 + 3;
    // At distance reach from cy, t equals h and the span narrows to its centre cells.
    const int64_t reach = h - c;
    const int64_t first = std::max<int64_t>(int64_t{cy} - reach, -kBorder);
    const int64_t last = std::min<int64_t>(int64_t{cy} + reach, map.height - 1 - kBorder);
    for (int64_t y = first; y <= last; ++y) {
        // t is the row's distance from the farther circle centre, and that circle bounds the
        // overlap on this row.
        const int64_t t = (y < cy ? cy - y : y - cy) + c;
        const int64_t square = h * h - t * t;
        if (square < 0) continue;  // only for a negative radius
        const int64_t half = int64_t{SqrtOf(square)} * 10 / 9;
        // Adds one extra cell on each side of the widened half-width.
        SetSpan(map, y, cx - half - 1, cx + half + 1);
    }
}

void clear_beyond_eyelids(const label_map& label, const eyelid_curve& upper,
                          const eyelid_curve& lower) {
    const MapView map(label);
    // Walks all map columns, border included, and evaluates each lid at image column mc - 3.
    for (int32_t mc = 0; mc < map.width; ++mc) {
        const int32_t u = mc - kBorder;
        if (upper.present != 0) {
            const int32_t row = eyelid_row(upper, u) + kBorder;
            // A lid row that falls outside the map leaves the column unchanged.
            if (row >= 0 && row < map.height) {
                // Clears every row from the top down to and including the lid row.
                for (int32_t m = 0; m <= row; ++m) map.row(m)[mc] = 0;
            }
        }
        if (lower.present != 0) {
            const int32_t row = eyelid_row(lower, u) + kBorder;
            if (row >= 0 && row < map.height) {
                for (int32_t m = row; m < map.height; ++m) map.row(m)[mc] = 0;
            }
        }
    }
}

int32_t render_masked_eye_image(Arena* arena, const uint8_t* image, int32_t iw, int32_t ih,
                                int32_t cx, int32_t cy, int32_t r, const eyelid_curve& upper,
                                const eyelid_curve& lower, uint8_t* output, int32_t ow,
                                int32_t oh) {
    const size_t pixels = static_cast<size_t>(iw) * static_cast<size_t>(ih);
    // Blending happens in this copy; the caller's image is only read.
    auto* copy = static_cast<uint8_t*>(arena_alloc(arena, pixels));
    if (copy == nullptr) return kOutOfMemory;
    const size_t cells =
        static_cast<size_t>(iw + 2 * kBorder) * static_cast<size_t>(ih + 2 * kBorder);
    // The zeroing by calloc is what FillIrisDisc relies on, since SetSpan only writes ones.
    auto* cellMemory = static_cast<uint16_t*>(arena_calloc(arena, cells, sizeof(uint16_t)));
    if (cellMemory == nullptr) {
        arena_free(arena, copy);
        return kOutOfMemory;
    }
    std::memcpy(copy, image, pixels);
    const label_map map{cellMemory, iw, ih};

    // Pass 1: the smoothed disc keeps the iris pixels and moves everything else toward 200.
    FillIrisDisc(MapView(map), cx, cy, r);
    binomial_smooth7(map);
    blend_toward_level(copy, kIrisLevel, map);

    // Re-zeroing is needed because the map now holds smoothed sums and border scratch, which the
    // second drawing and smoothing would otherwise pick up.
    std::memset(cellMemory, 0, cells * sizeof(uint16_t));
    fill_eye_opening(map, cx, cy, r);
    // Lid clearing comes after the opening is drawn and before smoothing, so the lid borders are
    // softened as well.
    clear_beyond_eyelids(map, upper, lower);
    binomial_smooth7(map);
    // Outside the opening the weight is 0, so the 200 from pass 1 becomes 128; inside it, the
    // pass-1 result stays.
    blend_toward_level(copy, kOutsideLevel, map);

    // The map is freed before the crop, which needs only the copy.
    arena_free(arena, cellMemory);
    crop_eye_image(copy, iw, ih, cx, cy, r, output, ow, oh);
    arena_free(arena, copy);
    return kOk;
}

void render_masked_eye_image_with_own_arena(const uint8_t* image, int32_t iw, int32_t ih,
                                            int32_t cx, int32_t cy, int32_t r,
                                            const eyelid_record& eyelids, uint8_t* output,
                                            int32_t ow, int32_t oh) {
    // Room for the copy (iw * ih bytes) and the map (2 * (iw + 6) * (ih + 6) bytes); for 640 x 480
    // those two need 935 112 of the 1 536 000 bytes.
    const size_t arenaSize = static_cast<size_t>(iw) * static_cast<size_t>(ih) * 5;
    void* block = std::malloc(arenaSize + 8192);
    Arena* arena = block != nullptr ? arena_create(block, arenaSize, 0) : nullptr;
    const int32_t result =
        arena != nullptr ? render_masked_eye_image(arena, image, iw, ih, cx, cy, r, eyelids.upper,
                                                   eyelids.lower, output, ow, oh)
                         : kOutOfMemory;
    // free accepts the null block left by a failed malloc.
    std::free(block);
    // A masked image that could not be made must not pass for one: whatever the buffer held
    // before (another eye's image, or nothing at all) would go into the record as this eye.
    if (result != kOk) {
        std::memset(output, kOutsideLevel, static_cast<size_t>(ow) * static_cast<size_t>(oh));
    }
}

}  // namespace voq3
