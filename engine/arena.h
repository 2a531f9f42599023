#pragma once
// Allocator over a caller's block: extraction must never touch the process heap.
// Room accounting is part of the contract: a 944-byte control record at the first 16-byte aligned
// address, 80 bytes held back at the end, and max(32, roundup16(n + 8)) bytes per request.

#include <cstddef>
#include <cstdint>

namespace voq3 {

struct Arena;

constexpr size_t kArenaControlSize = 944;
constexpr size_t kArenaEndMarker = 80;

// Null when capacity <= 1024 or base + capacity wraps. `locked` is accepted and ignored.
Arena* arena_create(void* base, size_t capacity, int locked);
// 16-byte aligned; null when exhausted or n >= 2^64 - 128.
void* arena_alloc(Arena* arena, size_t n);
// Zero-filled count x size bytes; null when the product overflows or the room is exhausted.
void* arena_calloc(Arena* arena, size_t count, size_t size);
// Ignores null and anything that is not a block in use.
void arena_free(Arena* arena, void* p);

// Zeroes floor(size / 8) 8-byte words.
void wipe_working_set(void* base, size_t size);

uint32_t int_sqrt(uint32_t n);
// Rounded square root for n < 2^24.
uint32_t round_sqrt(uint32_t n);
// 256 units a turn, 0 along +x, 64 along +y (down the image).
uint8_t vector_angle(int32_t dx, int32_t dy);

}  // namespace voq3
