#include "arena.h"

#include <cmath>
#include <cstring>

namespace voq3 {
namespace {

// Boundary-tag chunks: a chunk at address p of size S (a multiple of 16) keeps its size and flags
// at p + 8 and hands out p + 16; its last 8 bytes double as the next chunk's "previous size" word,
// which is only meaningful while this chunk is free.
constexpr size_t kCInUse = 2;  // this chunk is in use
constexpr size_t kPInUse = 1;  // the chunk before is in use
constexpr size_t kFlags = kCInUse | kPInUse;
constexpr size_t kMinChunk = 32;
constexpr size_t kSmallBins = 32;  // exact sizes 32, 48, ..., 528
constexpr size_t kLargeBins = 32;  // by the top set bit of the size
constexpr uint64_t kMagic = 0x766f7133'6172656eull;

struct FreeChunk {
    size_t prevSize;
    size_t head;
    FreeChunk* next;
    FreeChunk* prev;
};

}  // namespace

struct Arena {
    uint64_t magic;
    uint8_t* first;  // first chunk
    uint8_t* top;    // start of the untouched room
    size_t topSize;
    FreeChunk* small[kSmallBins];
    FreeChunk* large[kLargeBins];
};
static_assert(sizeof(Arena) <= kArenaControlSize);

namespace {

inline size_t& HeadOf(uint8_t* chunk) {
    return *reinterpret_cast<size_t*>(chunk + 8);
}
inline size_t& PrevSizeOf(uint8_t* chunk) {
    return *reinterpret_cast<size_t*>(chunk);
}
inline size_t SizeOf(uint8_t* chunk) {
    return HeadOf(chunk) & ~kFlags;
}

size_t ChunkSizeFor(size_t n) {
    return n + 8 <= kMinChunk ? kMinChunk : (n + 8 + 15) & ~size_t{15};
}

FreeChunk** BinFor(Arena* a, size_t size) {
    const size_t index = size / 16 - 2;
    if (index < kSmallBins) return &a->small[index];
    size_t bit = 63 - static_cast<size_t>(__builtin_clzll(size));
    bit = bit < 9 ? 0 : bit - 9;  // 544.. starts at 2^9
    return &a->large[bit < kLargeBins ? bit : kLargeBins - 1];
}

void Link(Arena* a, uint8_t* chunk, size_t size) {
    FreeChunk* c = reinterpret_cast<FreeChunk*>(chunk);
    FreeChunk** bin = BinFor(a, size);
    c->prev = nullptr;
    c->next = *bin;
    if (*bin != nullptr) (*bin)->prev = c;
    *bin = c;
}

void Unlink(Arena* a, uint8_t* chunk, size_t size) {
    FreeChunk* c = reinterpret_cast<FreeChunk*>(chunk);
    if (c->prev != nullptr) {
        c->prev->next = c->next;
    } else {
        *BinFor(a, size) = c->next;
    }
    if (c->next != nullptr) c->next->prev = c->prev;
}

// A free chunk with its size at both ends; the chunk after it learns that its neighbour is free.
void MakeFree(Arena* a, uint8_t* chunk, size_t size, size_t pinuse) {
    HeadOf(chunk) = size | pinuse;
    uint8_t* next = chunk + size;
    PrevSizeOf(next) = size;
    HeadOf(next) &= ~kPInUse;
    Link(a, chunk, size);
}

// Takes `need` bytes from a free or top chunk of `size` bytes, freeing what is left over.
void* Carve(Arena* a, uint8_t* chunk, size_t size, size_t need) {
    const size_t pinuse = HeadOf(chunk) & kPInUse;
    if (size - need >= kMinChunk) {
        HeadOf(chunk) = need | kCInUse | pinuse;
        MakeFree(a, chunk + need, size - need, kPInUse);
    } else {
        HeadOf(chunk) = size | kCInUse | pinuse;
        HeadOf(chunk + size) |= kPInUse;
    }
    return chunk + 16;
}

uint8_t* BestFit(Arena* a, size_t need) {
    size_t index = need / 16 - 2;
    if (index < kSmallBins && a->small[index] != nullptr) {
        return reinterpret_cast<uint8_t*>(a->small[index]);
    }
    uint8_t* best = nullptr;
    size_t bestSize = SIZE_MAX;
    for (index = index < kSmallBins ? index + 1 : kSmallBins; index < kSmallBins; ++index) {
        if (a->small[index] != nullptr) return reinterpret_cast<uint8_t*>(a->small[index]);
    }
    for (FreeChunk** bin = BinFor(a, need < 544 ? 544 : need); bin < a->large + kLargeBins; ++bin) {
        for (FreeChunk* c = *bin; c != nullptr; c = c->next) {
            const size_t size = SizeOf(reinterpret_cast<uint8_t*>(c));
            if (size >= need && size < bestSize) {
                best = reinterpret_cast<uint8_t*>(c);
                bestSize = size;
            }
        }
        if (best != nullptr) return best;
    }
    return nullptr;
}

}  // namespace

Arena* arena_create(void* base, size_t capacity, int /*locked*/) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(base);
    if (base == nullptr || capacity <= 1024 || start + capacity < start) return nullptr;
    const size_t step = (16 - (start & 15)) & 15;
    // Past 1024 bytes the control record and the top's header always fit, even when the alignment
    // step leaves no room to hand out.
    const size_t overhead = step + kArenaControlSize + kArenaEndMarker;
    Arena* a = reinterpret_cast<Arena*>(start + step);
    std::memset(a, 0, sizeof(Arena));
    a->magic = kMagic;
    a->first = reinterpret_cast<uint8_t*>(a) + kArenaControlSize;
    a->top = a->first;
    a->topSize = capacity > overhead ? capacity - overhead : 0;
    HeadOf(a->top) = kPInUse;  // lies inside the end marker once the room is used up
    return a;
}

void* arena_alloc(Arena* a, size_t n) {
    if (a == nullptr || n >= SIZE_MAX - 127) return nullptr;
    const size_t need = ChunkSizeFor(n);
    if (uint8_t* chunk = BestFit(a, need)) {
        const size_t size = SizeOf(chunk);
        Unlink(a, chunk, size);
        return Carve(a, chunk, size, need);
    }
    if (need > a->topSize) return nullptr;
    uint8_t* chunk = a->top;
    const size_t pinuse = HeadOf(chunk) & kPInUse;
    HeadOf(chunk) = need | kCInUse | pinuse;
    a->top += need;
    a->topSize -= need;
    HeadOf(a->top) = kPInUse;
    return chunk + 16;
}

void* arena_calloc(Arena* a, size_t count, size_t size) {
    size_t n = count * size;
    if ((count | size) >= 65536 && __builtin_mul_overflow(count, size, &n)) return nullptr;
    void* p = arena_alloc(a, n);
    if (p != nullptr) std::memset(p, 0, n);
    return p;
}

void arena_free(Arena* a, void* p) {
    if (a == nullptr || p == nullptr) return;
    uint8_t* mem = static_cast<uint8_t*>(p);
    if (mem < a->first + 16 || mem >= a->top || (reinterpret_cast<uintptr_t>(mem) & 15) != 0) {
        return;
    }
    uint8_t* chunk = mem - 16;
    const size_t head = HeadOf(chunk);
    size_t size = head & ~kFlags;
    // Only a consistent in-use chunk is released: its size fits, and its successor agrees.
    if ((head & kCInUse) == 0 || size < kMinChunk || (size & 15) != 0 ||
        size > static_cast<size_t>(a->top - chunk) || (HeadOf(chunk + size) & kPInUse) == 0) {
        return;
    }
    if ((head & kPInUse) == 0) {
        const size_t prevSize = PrevSizeOf(chunk);
        uint8_t* prev = chunk - prevSize;
        if (prevSize < kMinChunk || prev < a->first || SizeOf(prev) != prevSize ||
            (HeadOf(prev) & kCInUse) != 0) {
            return;
        }
        Unlink(a, prev, prevSize);
        HeadOf(chunk) = 0;  // a stale header would let a second free of this pointer through
        chunk = prev;
        size += prevSize;
    }
    uint8_t* next = chunk + size;
    const size_t pinuse = HeadOf(chunk) & kPInUse;
    if (next == a->top) {
        HeadOf(chunk) = 0;
        HeadOf(next) = 0;
        a->top = chunk;
        a->topSize += size;
        HeadOf(a->top) = pinuse;
        return;
    }
    if ((HeadOf(next) & kCInUse) == 0) {
        const size_t nextSize = SizeOf(next);
        Unlink(a, next, nextSize);
        HeadOf(next) = 0;
        size += nextSize;
    }
    MakeFree(a, chunk, size, pinuse);
}

void wipe_working_set(void* base, size_t size) {
    if (base != nullptr) std::memset(base, 0, size / 8 * 8);
}

uint32_t int_sqrt(uint32_t n) {
    // The double root is correctly rounded, and no 32-bit n lies within 2^-33 (relative) below a
    // perfect square, so truncating it is the exact floor root (checked for every n, and for
    // every n x 256 as rounded_magnitude uses it).
    return static_cast<uint32_t>(std::sqrt(static_cast<double>(n)));
}

uint32_t round_sqrt(uint32_t n) {
    return (int_sqrt(n * 256u) + 8) >> 4;
}

uint8_t vector_angle(int32_t dx, int32_t dy) {
    static constexpr uint8_t kAtan[97] = {
        0,  1,  1,  2,  2,  3,  3,  3,  4,  4,  5,  5,  6,  6,  6,  7,  7,  8,  8,  8,
        9,  9,  10, 10, 10, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 15, 15, 15, 16, 16,
        16, 17, 17, 18, 18, 18, 19, 19, 19, 20, 20, 20, 21, 21, 21, 22, 22, 22, 22, 23,
        23, 23, 24, 24, 24, 25, 25, 25, 25, 26, 26, 26, 27, 27, 27, 27, 28, 28, 28, 28,
        29, 29, 29, 29, 30, 30, 30, 30, 31, 31, 31, 31, 31, 32, 32, 32, 32};
    const int64_t ax = dx < 0 ? -int64_t{dx} : dx;
    const int64_t ay = dy < 0 ? -int64_t{dy} : dy;
    const int64_t m = ax > ay ? ax : ay;
    if (m == 0) return 0;
    int32_t v = kAtan[(ax < ay ? ax : ay) * 96 / m];
    if (ax < ay) v = 64 - v;
    if (dx < 0) v = 128 - v;
    if (dy < 0) v = -v;
    return static_cast<uint8_t>(v & 255);
}

}  // namespace voq3
