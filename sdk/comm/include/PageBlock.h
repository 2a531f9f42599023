#pragma once
// A large working buffer taken straight from the system's pages: zero-filled when made, and given
// back whole when released. The C library keeps a freed large block in the arena of the thread
// that used it, and the SDK's and the library's many short-lived threads would each leave one
// behind. Used by the communication library and the SDK alike, hence shown to the SDK; no C
// interface names it.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

class PageBlock {
public:
    PageBlock() = default;
    // Empty when the system refuses the pages (or size is 0).
    explicit PageBlock(std::size_t size) {
        if (size == 0) return;
        void* pages =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return;
        bytes = static_cast<std::uint8_t*>(pages);
        length = size;
    }
    ~PageBlock() { Release(); }
    PageBlock(PageBlock&& other) noexcept
        : bytes(std::exchange(other.bytes, nullptr)), length(std::exchange(other.length, 0)) {}
    PageBlock& operator=(PageBlock&& other) noexcept {
        if (this != &other) {
            Release();
            bytes = std::exchange(other.bytes, nullptr);
            length = std::exchange(other.length, 0);
        }
        return *this;
    }
    PageBlock(const PageBlock&) = delete;
    PageBlock& operator=(const PageBlock&) = delete;

    std::uint8_t* data() const { return bytes; }
    std::size_t size() const { return length; }
    bool empty() const { return bytes == nullptr; }
    explicit operator bool() const { return bytes != nullptr; }

private:
    void Release() {
        if (bytes != nullptr) ::munmap(bytes, length);
        bytes = nullptr;
        length = 0;
    }

    std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
};

// The same pages behind a std::vector, for buffers kept a while and then let go whole (the
// capture buffers of a bring-up).
template <typename T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <typename U>
    PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) {
        void* pages = ::mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(pages);
    }
    void deallocate(T* pages, std::size_t count) noexcept { ::munmap(pages, count * sizeof(T)); }
    template <typename U>
    bool operator==(const PageAllocator<U>&) const noexcept {
        return true;
    }
};

using PageBytes = std::vector<std::uint8_t, PageAllocator<std::uint8_t>>;
