#include "CoarsePupil.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "LocalisationPrimitives.h"
#include "RadialProfile.h"

namespace voq3 {

void accumulate_centre_votes(int32_t rmin, int32_t rmax, int32_t* votes, int32_t n, int32_t* counts,
                             int32_t height, int32_t width, const int32_t* magnitude,
                             const int32_t* gx, const int32_t* gy, int32_t* slices,
                             int32_t* total) {
    for (int32_t r = rmin; r <= rmax; r += 2) {
        std::memset(votes, 0, static_cast<size_t>(n) * sizeof(int32_t));
        std::memset(counts, 0, static_cast<size_t>(n) * sizeof(int32_t));
        for (int32_t y = 1; y <= height - 2; ++y) {
            for (int32_t x = 1; x <= width - 2; ++x) {
                const int32_t i = y * width + x;
                const int32_t m = magnitude[i];
                if (m == 0) continue;
                const int32_t vx = x + ((r * gx[i]) >> 15);
                const int32_t vy = y + ((r * gy[i]) >> 15);
                if (vx < 0 || vx >= width || vy < 0 || vy >= height) continue;
                const int32_t v = vy * width + vx;
                votes[v] += m;
                counts[v] += 1;
            }
        }
        // votes x counts grows with the square of the agreeing boundary pixels, which favours
        // a long boundary arc over a few strong edges.
        int32_t* slice = slices + static_cast<size_t>((r - rmin) / 2) * static_cast<size_t>(n);
        for (int32_t i = 0; i < n; ++i) {
            if (votes[i] == 0) continue;
            const uint32_t v = static_cast<uint32_t>(votes[i]) * static_cast<uint32_t>(counts[i]);
            slice[i] = static_cast<int32_t>(v);
            total[i] = static_cast<int32_t>(static_cast<uint32_t>(total[i]) +
                                            v / static_cast<uint32_t>(r));
        }
    }
}

namespace {

typedef int32_t i32x4 __attribute__((vector_size(16)));

// Edge pixels of the normalised planes in blocks of four, for the voting passes, which read every
// edge once per radius and work out four voted cells at a time (SSE2 on x86-64 through GCC's
// vector extensions, plain code elsewhere).
struct edge_block {
    i32x4 x, y, gx, gy, m;
};

struct edge_list {
    const edge_block* blocks;
    int32_t count;  // blocks
    int32_t width;
    int32_t height;
};

// Plane `first` of a block of n-cell planes and what follows it, as what that region holds.
template <typename T>
T* plane_region(std::byte* block, size_t plane, size_t first) {
    return static_cast<T*>(static_cast<void*>(block + first * plane));
}

// A lane past the last edge sits far outside the image, so it never votes.
constexpr int32_t kNowhere = -(1 << 24);

edge_list collect_edges(const int32_t* magnitude, const int32_t* gx, const int32_t* gy,
                        int32_t width, int32_t height, edge_block* out) {
    edge_list edges{out, 0, width, height};
    int32_t lane = 0;
    for (int32_t y = 1; y <= height - 2; ++y) {
        for (int32_t x = 1; x <= width - 2; ++x) {
            const size_t i = static_cast<size_t>(y) * width + x;
            if (magnitude[i] == 0) continue;
            edge_block& block = out[edges.count];
            block.x[lane] = x;
            block.y[lane] = y;
            block.gx[lane] = gx[i];
            block.gy[lane] = gy[i];
            block.m[lane] = magnitude[i];
            if (++lane == 4) {
                lane = 0;
                ++edges.count;
            }
        }
    }
    if (lane != 0) {
        for (edge_block& block = out[edges.count++]; lane < 4; ++lane) {
            block.x[lane] = kNowhere;
            block.y[lane] = kNowhere;
            block.gx[lane] = 0;
            block.gy[lane] = 0;
            block.m[lane] = 0;
        }
    }
    return edges;
}

// The cells that four edges vote for at radius r, and which of them lie inside the image (-1).
struct voted_cells {
    i32x4 x, y, inside;
};

inline voted_cells vote_block(const edge_list& edges, const edge_block& b, int32_t r) {
    const i32x4 rr = {r, r, r, r};
    voted_cells v;
    v.x = b.x + ((rr * b.gx) >> 15);
    v.y = b.y + ((rr * b.gy) >> 15);
    v.inside = (v.x >= 0) & (v.x < edges.width) & (v.y >= 0) & (v.y < edges.height);
    return v;
}

#if defined(__SSE2__)
// Unsigned 32-bit division by a fixed divisor d >= 2 as a multiplication (the branch-free scheme
// of Granlund and Montgomery with a 33-bit multiplier): q = t >> more with
// t = ((v - h) >> 1) + h and h the high half of v x magic. Exact for every 32-bit v.
struct fixed_divisor {
    uint32_t magic;
    int32_t more;
};

fixed_divisor make_divisor(uint32_t d) {
    const int32_t floorLog = 31 - __builtin_clz(d);
    if ((d & (d - 1)) == 0) return {0, floorLog - 1};
    const uint64_t power = uint64_t{1} << (32 + floorLog);
    auto m = static_cast<uint32_t>(power / d);
    const auto rem = static_cast<uint32_t>(power % d);
    m += m;
    const uint32_t twice = rem + rem;
    if (twice >= d || twice < rem) m += 1;
    return {m + 1, floorLog};
}
#endif

// Adds every cell's votes x count / r to the total and clears the cell, without a branch: an
// empty cell adds 0, and whether a cell is empty is anybody's guess.
void drain_votes(uint64_t* cells, size_t n, int32_t r, int32_t* total) {
    auto* sums = reinterpret_cast<uint32_t*>(total);
    size_t i = 0;
#if defined(__SSE2__)
    if (r >= 2) {
        const fixed_divisor d = make_divisor(static_cast<uint32_t>(r));
        const __m128i magic = _mm_set1_epi32(static_cast<int32_t>(d.magic));
        const __m128i more = _mm_cvtsi32_si128(d.more);
        // Two cells a vector: votes in the even, counts in the odd 32-bit lanes; the products
        // and quotients land in the even lanes.
        auto quotients = [&](__m128i c) {
            const __m128i v = _mm_mul_epu32(c, _mm_srli_epi64(c, 32));
            const __m128i h = _mm_srli_epi64(_mm_mul_epu32(v, magic), 32);
            const __m128i t = _mm_add_epi32(_mm_srli_epi32(_mm_sub_epi32(v, h), 1), h);
            return _mm_srl_epi32(t, more);
        };
        for (; i + 4 <= n; i += 4) {
            __m128i* pair = reinterpret_cast<__m128i*>(cells + i);
            const __m128i low = quotients(_mm_loadu_si128(pair));
            const __m128i high = quotients(_mm_loadu_si128(pair + 1));
            const __m128i q = _mm_unpacklo_epi64(_mm_shuffle_epi32(low, _MM_SHUFFLE(3, 1, 2, 0)),
                                                 _mm_shuffle_epi32(high, _MM_SHUFFLE(3, 1, 2, 0)));
            __m128i* sum = reinterpret_cast<__m128i*>(sums + i);
            _mm_storeu_si128(sum, _mm_add_epi32(_mm_loadu_si128(sum), q));
            _mm_storeu_si128(pair, _mm_setzero_si128());
            _mm_storeu_si128(pair + 1, _mm_setzero_si128());
        }
    }
#endif
    for (; i < n; ++i) {
        const uint64_t cell = cells[i];
        const uint32_t v = static_cast<uint32_t>(cell) * static_cast<uint32_t>(cell >> 32);
        sums[i] += v / static_cast<uint32_t>(r);
        cells[i] = 0;
    }
}

// accumulate_centre_votes without the slices. A cell keeps its votes in the low and its count in
// the high half of one 64-bit word, so each edge makes one update (an edge voting outside the
// image adds 0 to cell 0); one pass over the plane then adds every cell's votes x count / r to
// the total and clears it for the next radius. The cells start cleared.
void cast_total_votes(const edge_list& edges, int32_t rmin, int32_t rmax, uint64_t* cells,
                      int32_t* total) {
    const size_t n = static_cast<size_t>(edges.width) * static_cast<size_t>(edges.height);
    for (int32_t r = rmin; r <= rmax; r += 2) {
        for (int32_t e = 0; e < edges.count; ++e) {
            const edge_block& b = edges.blocks[e];
            const voted_cells v = vote_block(edges, b, r);
            const i32x4 index = (v.y & v.inside) * edges.width + (v.x & v.inside);
            const i32x4 m = b.m & v.inside;
            const i32x4 one = -v.inside;
            for (int32_t lane = 0; lane < 4; ++lane) {
                cells[static_cast<uint32_t>(index[lane])] +=
                    uint64_t{static_cast<uint32_t>(one[lane])} << 32 |
                    static_cast<uint32_t>(m[lane]);
            }
        }
        drain_votes(cells, n, r, total);
    }
}

// The edge list works out cell indices in 32-bit lanes, with the lanes past the last edge 2^24
// outside the image.
bool fits_edge_list(int32_t width, int32_t height) {
    return width > 0 && height > 0 && width < (1 << 22) && height < (1 << 22) &&
           int64_t{width} * height < (1 << 23);
}

// Edge blocks enough for every interior pixel of the image.
size_t edge_blocks_for(int32_t width, int32_t height) {
    const size_t interior =
        static_cast<size_t>(std::max(0, width - 2)) * static_cast<size_t>(std::max(0, height - 2));
    return (interior + 3) / 4;
}

// The refinement's window of one slice, voted again from the edge list.
struct windowed_votes {
    edge_list edges;
    int32_t rmin;
    int32_t* counts;  // scratch of at least w x h entries
};

void vote_slice_window(void* state, int32_t k, int32_t x0, int32_t y0, int32_t w, int32_t h,
                       int32_t* window) {
    const auto* s = static_cast<const windowed_votes*>(state);
    const size_t cells = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::memset(window, 0, cells * sizeof(int32_t));
    std::memset(s->counts, 0, cells * sizeof(int32_t));
    const int32_t r = s->rmin + 2 * k;
    for (int32_t e = 0; e < s->edges.count; ++e) {
        const edge_block& b = s->edges.blocks[e];
        const voted_cells v = vote_block(s->edges, b, r);
        const i32x4 inWindow =
            v.inside & (v.x >= x0) & (v.x < x0 + w) & (v.y >= y0) & (v.y < y0 + h);
        if ((inWindow[0] | inWindow[1] | inWindow[2] | inWindow[3]) == 0) continue;
        for (int32_t lane = 0; lane < 4; ++lane) {
            if (inWindow[lane] == 0) continue;
            const size_t c = static_cast<size_t>(v.y[lane] - y0) * w + (v.x[lane] - x0);
            window[c] += b.m[lane];
            s->counts[c] += 1;
        }
    }
    for (size_t c = 0; c < cells; ++c) {
        window[c] = static_cast<int32_t>(static_cast<uint32_t>(window[c]) *
                                         static_cast<uint32_t>(s->counts[c]));
    }
}

}  // namespace

int32_t accumulate_total_votes(stage_context* context, int32_t rmin, int32_t rmax, int32_t height,
                               int32_t width, const int32_t* magnitude, const int32_t* gx,
                               const int32_t* gy, int32_t* total) {
    if (rmin < 1 || !fits_edge_list(width, height)) return -99;
    Arena* arena = context->arena;
    auto* cells = static_cast<uint64_t*>(arena_calloc(
        arena, static_cast<size_t>(width) * static_cast<size_t>(height), sizeof(uint64_t)));
    auto* blocks = static_cast<edge_block*>(arena_alloc(
        arena, std::max<size_t>(1, edge_blocks_for(width, height)) * sizeof(edge_block)));
    if (cells == nullptr || blocks == nullptr) {
        arena_free(arena, blocks);
        arena_free(arena, cells);
        return -100;
    }
    cast_total_votes(collect_edges(magnitude, gx, gy, width, height, blocks), rmin, rmax, cells,
                     total);
    arena_free(arena, blocks);
    arena_free(arena, cells);
    return 0;
}

int32_t find_pupil_coarse(stage_context* context, uint8_t* small, int32_t width, int32_t height,
                          int32_t* centreX, int32_t* centreY, int32_t* radius,
                          int32_t subsampleFactor, int32_t rmin, int32_t rmax, int32_t radiusCap,
                          int32_t limit) {
    if (small == nullptr) return -99;
    int32_t rc = convolve_image(context, small, width, height, smooth3_kernel, 3);
    if (rc < 0) return rc;

    Arena* arena = context->arena;
    const int32_t n = width * height;
    const int32_t sliceCount = std::max(0, (rmax - rmin) / 2 + 1);
    if (n < 0) return -100;  // a negative side, or a size past 32 bits: no arena holds it
    const size_t plane = static_cast<size_t>(n) * sizeof(int32_t);
    const size_t planes = 6 + static_cast<size_t>(sliceCount);
    if (plane > 0 && planes > SIZE_MAX / plane) return -100;
    void* block = arena_alloc(arena, planes * plane);
    if (block == nullptr) return -100;
    auto* bytes = static_cast<std::byte*>(block);
    auto* gx = plane_region<int32_t>(bytes, plane, 2);
    auto* gy = plane_region<int32_t>(bytes, plane, 3);
    auto* magnitude = plane_region<int32_t>(bytes, plane, 4);
    auto* total = plane_region<int32_t>(bytes, plane, 5 + static_cast<size_t>(sliceCount));
    std::memset(block, 0, 5 * plane);
    std::memset(total, 0, plane);

    // Upper arcs (dark side below) are dropped: lashes and the upper lid's shadow look like them.
    sobel_gradient(height, width, small, limit, magnitude, gx, gy);
    normalise_gradient(magnitude, gx, gy, n, 1, true);

    // The block keeps room for every slice of the whole image. Each of its regions holds one type
    // for the whole call. In a search of six radii or more whose slices' room takes a list of the
    // edges, the first two planes are the 64-bit vote cells and the slices' room holds the edge
    // list, and only the few cells of the slices that the refinement reads are voted again;
    // otherwise they are the votes and counts planes and every slice is filled as it stands.
    edge_block* listBlocks = nullptr;
    if (sliceCount >= 6 && fits_edge_list(width, height)) {
        void* room = plane_region<std::byte>(bytes, plane, 5);
        size_t space = static_cast<size_t>(sliceCount) * plane;
        listBlocks = static_cast<edge_block*>(std::align(
            alignof(edge_block), edge_blocks_for(width, height) * sizeof(edge_block), room, space));
    }
    const bool sparse = listBlocks != nullptr;
    edge_list edges{};
    int32_t* slices = nullptr;
    if (sparse) {
        edges = collect_edges(magnitude, gx, gy, width, height, listBlocks);
        cast_total_votes(edges, rmin, rmax, plane_region<uint64_t>(bytes, plane, 0), total);
    } else {
        auto* votes = plane_region<int32_t>(bytes, plane, 0);
        auto* counts = plane_region<int32_t>(bytes, plane, 1);
        slices = plane_region<int32_t>(bytes, plane, 5);
        std::memset(slices, 0, static_cast<size_t>(sliceCount) * plane);
        accumulate_centre_votes(rmin, rmax, votes, n, counts, height, width, magnitude, gx, gy,
                                slices, total);
    }
    rc = convolve_map(context, total, width, height, smooth5_kernel, 5);
    if (rc < 0) {
        arena_free(arena, block);
        return rc;
    }

    // The eye is usually near the middle of the image: weigh by city-block distance from it.
    const uint32_t middle = static_cast<uint32_t>((width + height) / 2);
    uint32_t best = 0;
    int32_t candX = 0;
    int32_t candY = 0;
    for (int32_t y = 4; y < height - 4; ++y) {
        for (int32_t x = 4; x < width - 4; ++x) {
            const int32_t i = y * width + x;
            const uint32_t weight = static_cast<uint32_t>(
                static_cast<int32_t>(middle) - std::abs(y - height / 2) - std::abs(x - width / 2));
            const uint32_t v = weight * static_cast<uint32_t>(total[i]) * 8u / middle;
            total[i] = static_cast<int32_t>(v);
            if (v >= best) {
                best = v;
                candX = x;
                candY = y;
            }
        }
    }

    int32_t cx = 0;
    int32_t cy = 0;
    int32_t cr = 0;
    int32_t score = 0;
    if (sparse) {
        // The total map is not read again: its cells count the window's votes.
        windowed_votes windowed{edges, rmin, total};
        rc = refine_pupil_circle_from(
            context, gx, gy, magnitude, slice_window_source{vote_slice_window, &windowed}, width,
            height, candX, candY, rmin, rmax, &cx, &cy, &cr, subsampleFactor, &score, radiusCap);
    } else {
        rc = refine_pupil_circle(context, gx, gy, magnitude, slices, width, height, candX, candY,
                                 rmin, rmax, &cx, &cy, &cr, subsampleFactor, &score, radiusCap);
    }
    if (rc < 0) {
        arena_free(arena, block);
        return rc;
    }
    if (score <= -(int32_t{1} << 30)) {
        *centreX = 0;
        *centreY = 0;
        *radius = 0;
        arena_free(arena, block);
        return -1;
    }
    *centreX = cx;
    *centreY = cy;
    *radius = cr;

    // The iris search reads only edges that fit a circle about the voted centre; passing pixels
    // are halved so that none of them can read 255.
    for (int32_t y = 1; y <= height - 2; ++y) {
        for (int32_t x = 1; x <= width - 2; ++x) {
            const int32_t i = y * width + x;
            if (magnitude[i] == 0 ||
                !supports_pupil_circle(measure_radial(x, y, candX, candY, gx[i], gy[i]))) {
                small[i] = 255;
            } else {
                small[i] = static_cast<uint8_t>(small[i] >> 1);
            }
        }
    }
    arena_free(arena, block);
    return 0;
}

}  // namespace voq3
