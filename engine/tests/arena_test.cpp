/*
 * Tests the arena allocator and the integer helpers reached through the same header. A
 * GuardedBlock puts the arena's block at a chosen misalignment inside a buffer of 0xA5 guard
 * bytes, so any write outside the block shows. Room predicts the usable bytes left after aligning
 * to 16 and taking the control record and end marker. The arena tests cover the creation
 * threshold, exact room accounting, random allocate-and-free use with merging, calloc zeroing and
 * overflow refusal, and ignored bad frees. The helper tests compare int_sqrt, round_sqrt and
 * vector_angle with floating-point references.
 */
#include "arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace voq3 {
namespace {

// These are the bytes the arena keeps for itself apart from alignment.
constexpr size_t kOverhead = kArenaControlSize + kArenaEndMarker;

// A 16-aligned heap buffer with guard bytes on both sides of the arena's block.
struct GuardedBlock {
    static constexpr size_t kGuard = 64;
    std::vector<uint8_t> storage;
    uint8_t* base;
    size_t capacity;
    // The extra 32 bytes absorb rounding up to 16 plus a misalignment of up to 15, so base +
    // capacity still ends before the trailing guard.
    GuardedBlock(size_t capacity, size_t misalign) : storage(capacity + 2 * kGuard + 32, 0xA5) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(storage.data()) + kGuard;
        base = reinterpret_cast<uint8_t*>(((start + 15) & ~uintptr_t{15}) + misalign);
        this->capacity = capacity;
    }
    // Every byte before base and from base + capacity onward must still be 0xA5.
    bool GuardsIntact() const {
        for (const uint8_t* p = storage.data(); p < base; ++p) {
            if (*p != 0xA5) return false;
        }
        for (const uint8_t* p = base + capacity; p < storage.data() + storage.size(); ++p) {
            if (*p != 0xA5) return false;
        }
        return true;
    }
};

size_t Room(const GuardedBlock& b) {
    // This is the number of bytes needed to reach a 16-byte boundary: a base ending in 4 skips 12,
    // and an aligned base skips none.
    const size_t step = (16 - (reinterpret_cast<uintptr_t>(b.base) & 15)) & 15;
    return b.capacity > step + kOverhead ? b.capacity - step - kOverhead : 0;
}

TEST(Arena, CreationNeedsMoreThan1024Bytes) {
    // Only the capacity decides, at any base alignment; the alignment step may leave no room.
    for (size_t misalign : {0, 4, 8, 15}) {
        SCOPED_TRACE(testing::Message() << "misalign " << misalign);
        for (size_t capacity : {size_t{1025}, size_t{1030}, size_t{1060}}) {
            GuardedBlock b(capacity, misalign);
            // A capacity of 1024 is refused even though the buffer behind it is larger.
            EXPECT_EQ(arena_create(b.base, 1024, 0), nullptr);
            Arena* a = arena_create(b.base, capacity, 0);
            ASSERT_NE(a, nullptr) << capacity;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(a) & 15, 0u);
            // Even a 1-byte request takes a 32-byte minimum block, so it succeeds only when Room
            // is at least 32.
            EXPECT_EQ(arena_alloc(a, 1) != nullptr, Room(b) >= 32) << capacity;
            EXPECT_TRUE(b.GuardsIntact()) << capacity;
        }
    }
    // base + capacity wraps: refused without touching memory
    EXPECT_EQ(arena_create(reinterpret_cast<void*>(UINTPTR_MAX - 4095), 8192, 0), nullptr);
}

TEST(Arena, RoomAccountingIsExactAtEveryAlignment) {
    for (size_t misalign : {0, 4, 8, 12}) {
        for (size_t capacity : {size_t{1100}, size_t{4096}, size_t{5003}, size_t{70000}}) {
            SCOPED_TRACE(testing::Message() << "misalign " << misalign << " capacity " << capacity);
            GuardedBlock b(capacity, misalign);
            const size_t room = Room(b);
            // For example, a room of 1000 gives floor16 992 and a largest request of 984; asking
            // 985 must fail.
            const size_t largest = (room & ~size_t{15}) - 8;  // needs exactly floor16(room) bytes
            Arena* a = arena_create(b.base, capacity, 0);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(a) & 15, 0u);
            EXPECT_EQ(arena_alloc(a, largest + 1), nullptr);
            void* p = arena_alloc(a, largest);
            ASSERT_NE(p, nullptr);
            std::memset(p, 0x5C, largest);
            // Once the whole room is taken, even a zero-byte request fails because it still needs
            // a minimum block.
            EXPECT_EQ(arena_alloc(a, 0), nullptr);
            arena_free(a, p);

            // Minimum blocks: a request of up to 24 bytes takes 32.
            size_t count = 0;
            while (arena_alloc(a, count % 2 == 0 ? 0 : 24) != nullptr) ++count;
            EXPECT_EQ(count, room / 32);
            EXPECT_TRUE(b.GuardsIntact());
        }
    }
}

TEST(Arena, RandomUseStaysInsideAlignedDisjointBlocksAndMergesBack) {
    GuardedBlock b(256 * 1024 + 7, 4);
    Arena* a = arena_create(b.base, b.capacity, 1);
    ASSERT_NE(a, nullptr);
    const size_t largest = (Room(b) & ~size_t{15}) - 8;
    std::mt19937 rng(7);
    struct Live {
        uint8_t* p;
        size_t n;
        uint8_t fill;
    };
    std::vector<Live> live;
    for (int round = 0; round < 4000; ++round) {
        // Two rounds in three allocate, and every round does while nothing is live. One allocation
        // in four asks for up to 5999 bytes; the rest ask for under 300.
        if (live.empty() || rng() % 3 != 0) {
            const size_t n = rng() % 4 == 0 ? rng() % 6000 : rng() % 300;
            auto* p = static_cast<uint8_t*>(arena_alloc(a, n));
            // A full arena just skips the round.
            if (p == nullptr) continue;
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) & 15, 0u);
            const auto fill = static_cast<uint8_t>(rng());
            std::memset(p, fill, n);
            live.push_back({p, n, fill});
        } else {
            const size_t i = rng() % live.size();
            const Live l = live[i];
            // Each live block keeps its own fill byte, so overlap or a stray write by the arena
            // shows here before the free.
            for (size_t k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill) << "block overwritten";
            arena_free(a, l.p);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // Frees the rest in random order. The largest request then fits only if every freed neighbour
    // merged.
    std::shuffle(live.begin(), live.end(), rng);
    for (const Live& l : live) {
        for (size_t k = 0; k < l.n; ++k) ASSERT_EQ(l.p[k], l.fill) << "block overwritten";
        arena_free(a, l.p);
    }
    EXPECT_TRUE(b.GuardsIntact());
    EXPECT_NE(arena_alloc(a, largest), nullptr) << "freed blocks did not merge back";
}

TEST(Arena, CallocZeroesReusedBlocksAndRefusesOverflow) {
    GuardedBlock b(8192, 0);
    Arena* a = arena_create(b.base, b.capacity, 0);
    auto* p = static_cast<uint8_t*>(arena_alloc(a, 500));
    std::memset(p, 0xFF, 500);
    arena_free(a, p);
    // Asks for the same 500 bytes that were just filled with 0xFF and freed, so reuse without
    // zeroing would show.
    auto* q = static_cast<uint8_t*>(arena_calloc(a, 25, 20));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(std::all_of(q, q + 500, [](uint8_t v) { return v == 0; }));
    // 2^33 x 2^33 = 2^66, and 3 x (2^63 - 1) also exceeds 2^64.
    EXPECT_EQ(arena_calloc(a, size_t{1} << 33, size_t{1} << 33), nullptr);
    EXPECT_EQ(arena_calloc(a, 3, SIZE_MAX / 2), nullptr);
    // Products that wrap to a block the arena could serve: each must fail, whichever factor is the
    // large one and whatever bits the two have in common.
    const struct {
        size_t count, size;
    } wrapping[] = {
        {size_t{1} << 40, size_t{1} << 24},  // 2^64, read as 0
        {size_t{1} << 24, size_t{1} << 40},
        {2, size_t{1} << 63},
        {size_t{1} << 63, 2},
        {65536, size_t{1} << 48},
        {4, (size_t{1} << 62) + 1},  // 2^64 + 4, read as 4
        {3, 0x5555555555555556},     // 2^64 + 2, read as 2
    };
    for (const auto& w : wrapping) {
        EXPECT_EQ(arena_calloc(a, w.count, w.size), nullptr) << w.count << " x " << w.size;
    }
    // Sizes within 127 of SIZE_MAX must fail rather than wrap once a header or rounding is added.
    EXPECT_EQ(arena_alloc(a, SIZE_MAX - 127), nullptr);
    EXPECT_EQ(arena_alloc(a, SIZE_MAX), nullptr);

    // (0, 5) is a minimum block: the whole room minus 32 bytes is still available.
    GuardedBlock c(4096, 0);
    Arena* ac = arena_create(c.base, c.capacity, 0);
    EXPECT_NE(arena_calloc(ac, 0, 5), nullptr);
    // After the 32-byte block, floor16(rest) - 8 still fits and one byte more does not.
    const size_t rest = Room(c) - 32;
    EXPECT_EQ(arena_alloc(ac, (rest & ~size_t{15}) - 7), nullptr);
    EXPECT_NE(arena_alloc(ac, (rest & ~size_t{15}) - 8), nullptr);
}

TEST(Arena, BadFreesAreIgnored) {
    GuardedBlock b(16384, 0);
    Arena* a = arena_create(b.base, b.capacity, 0);
    const size_t largest = (Room(b) & ~size_t{15}) - 8;
    auto* p = static_cast<uint8_t*>(arena_alloc(a, 100));
    auto* q = static_cast<uint8_t*>(arena_alloc(a, 100));
    auto* r = static_cast<uint8_t*>(arena_alloc(a, 100));
    std::memset(q, 0, 100);
    // Each bad pointer below must leave the arena unchanged, so the later merge and full-size
    // request still work.
    arena_free(a, nullptr);
    arena_free(a, b.base);                    // the control record
    arena_free(a, p + 16);                    // inside a block
    arena_free(a, q + 8);                     // misaligned
    arena_free(a, b.base + b.capacity - 16);  // beyond the top
    // p and q are neighbours, so freeing both leaves one block that a 200-byte request takes at
    // p's address.
    arena_free(a, p);
    arena_free(a, p);  // twice
    arena_free(a, q);  // merges with p
    arena_free(a, q);  // its header was absorbed
    auto* s = static_cast<uint8_t*>(arena_alloc(a, 200));
    EXPECT_EQ(s, p) << "the two freed neighbours should serve one larger block";
    arena_free(a, s);
    arena_free(a, r);
    // With r freed too, every block has merged back and the largest request fits again.
    EXPECT_NE(arena_alloc(a, largest), nullptr);
    EXPECT_TRUE(b.GuardsIntact());
}

TEST(IntegerHelpers, IntSqrtIsTheFloorRoot) {
    // The double root is corrected in both directions, so rounding in sqrt cannot leave it off by
    // one.
    auto reference = [](uint32_t n) {
        auto r = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
        while (r * r > n) --r;
        while ((r + 1) * (r + 1) <= n) ++r;
        return static_cast<uint32_t>(r);
    };
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 15u, 16u, 17u, 65535u * 65535u, 65535u * 65535u - 1,
                       65536u * 65535u, 0x40000000u, 0x40000001u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        EXPECT_EQ(int_sqrt(n), reference(n)) << n;
    }
    EXPECT_EQ(int_sqrt(0xFFFFFFFFu), 65535u);
    std::mt19937 rng(3);
    for (int i = 0; i < 200000; ++i) {
        // Covers the first 100000 values exhaustively, then random values shifted right by 0..31
        // bits, so both small and large magnitudes occur.
        const uint32_t n = i < 100000 ? static_cast<uint32_t>(i) : rng() >> (rng() % 32);
        ASSERT_EQ(int_sqrt(n), reference(n)) << n;
    }
}

TEST(IntegerHelpers, RoundSqrtRoundsInSixteenths) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},    {1, 1},     {2, 1},     {3, 2},
                                                   {650, 25}, {2304, 48}, {2256, 47}, {2257, 48}};
    for (auto [n, expected] : cases) EXPECT_EQ(round_sqrt(n), expected) << n;
    for (uint32_t n = 0; n < (1u << 24); n += 997) {
        // round_sqrt is the floor root in sixteenths, rounded. For n = 650, int_sqrt(166400) = 407
        // and (407 + 8) >> 4 = 25. n stays below 2^24, so n * 256 fits in 32 bits.
        ASSERT_EQ(round_sqrt(n), (int_sqrt(n * 256) + 8) >> 4);
        ASSERT_LE(std::abs(static_cast<double>(round_sqrt(n)) - std::sqrt(n)), 0.5 + 1e-9) << n;
    }
}

TEST(IntegerHelpers, VectorAngle) {
    struct Case {
        int32_t dx, dy;
        int expected;
    };
    // Angles are in 256ths of a turn from +x toward +y, so (0, 1) gives 64 and (1, -1) gives 224.
    // (0, 0) gives 0, and an INT32_MIN component still resolves to its axis.
    const Case cases[] = {{0, 0, 0},          {1, 0, 0},   {0, 1, 64},    {-1, 0, 128},
                          {0, -1, 192},       {1, 1, 32},  {-1, -1, 160}, {1, -1, 224},
                          {-1, 1, 96},        {100, 0, 0}, {-5, 0, 128},  {INT32_MIN, 0, 128},
                          {0, INT32_MIN, 192}};
    for (const Case& c : cases) {
        EXPECT_EQ(vector_angle(c.dx, c.dy), c.expected) << c.dx << "," << c.dy;
    }
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> coord(-500, 500);
    for (int i = 0; i < 20000; ++i) {
        const int32_t dx = coord(rng), dy = coord(rng);
        if (dx == 0 && dy == 0) continue;
        // atan2 is scaled to the same unit, 128 per pi. The difference is wrapped into (-128,
        // 128], so 255 against -0.5 counts as 0.5 apart; at most one unit is allowed.
        const double exact = std::atan2(dy, dx) * 128 / M_PI;
        double diff = std::fmod(vector_angle(dx, dy) - exact + 512, 256);
        if (diff > 128) diff -= 256;
        ASSERT_LE(std::abs(diff), 1.0) << dx << "," << dy;
    }
}

}  // namespace
}  // namespace voq3
