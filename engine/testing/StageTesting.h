#pragma once
// Support for the extraction stage tests: an arena laid over a heap block as the extraction driver
// lays one over the working set, gradient planes, and a synthetic disc.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Stages.h"
#include "arena.h"

namespace voq3::testing {

// A zeroed block of `bytes` with an arena over it, and the stage context that hands it out.
class StageArena {
public:
    explicit StageArena(size_t bytes) { Reset(bytes); }
    StageArena(const StageArena&) = delete;
    StageArena& operator=(const StageArena&) = delete;

    // Lays a fresh arena over a new zeroed block of `bytes`.
    void Reset(size_t bytes) {
        block_.assign((bytes + 7) / 8, 0);
        capacity_ = bytes;
        context.arena = arena_create(block_.data(), bytes, 0);
    }

    // The largest block the arena can hand out now: what a stage that frees everything restores.
    size_t LargestBlock() const {
        size_t low = 0, high = capacity_;
        while (low < high) {
            const size_t mid = (low + high + 1) / 2;
            void* p = arena_alloc(context.arena, mid);
            if (p != nullptr) {
                arena_free(context.arena, p);
                low = mid;
            } else {
                high = mid - 1;
            }
        }
        return low;
    }

    stage_context context{};

private:
    std::vector<uint64_t> block_;  // 64-bit words keep the block 8-byte aligned
    size_t capacity_ = 0;
};

// A fixture whose tests start in an arena of `kBytes`; UseArena swaps in one of another size.
template <size_t kBytes>
class StageArenaTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(context.arena, nullptr); }
    void UseArena(size_t bytes) {
        work_.Reset(bytes);
        ASSERT_NE(context.arena, nullptr);
    }

    StageArena work_{kBytes};
    stage_context& context = work_.context;  // what the tests hand the stage
};

// Gradient magnitude and components of a w x h image, every value `fill`.
struct GradientPlanes {
    GradientPlanes(int32_t w, int32_t h, int32_t fill = 0)
        : magnitude(size_t(w) * h, fill), gx(size_t(w) * h, fill), gy(size_t(w) * h, fill) {}
    std::vector<int32_t> magnitude, gx, gy;
};

// A w x h image: grey `inside` nearer than r to (cx, cy), `outside` elsewhere.
inline std::vector<uint8_t> Disc(int32_t w, int32_t h, double cx, double cy, double r,
                                 uint8_t inside, uint8_t outside) {
    std::vector<uint8_t> image(size_t(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            image[size_t(y) * w + x] = std::hypot(x - cx, y - cy) < r ? inside : outside;
    return image;
}

}  // namespace voq3::testing
