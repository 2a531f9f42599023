#pragma once
// Synthetic 8-bit BMP files as the SDK delivers them: a 1078-byte header (file header, information
// header, grey palette), then 480 rows of 640 bytes stored bottom row first. The picture's pixel at
// (row, col), counted from the top, is (row * 7 + col + seed) & 0xFF, so a row flip, a column shift
// or swapped eyes all show.

#include <cstdint>
#include <cstring>
#include <vector>

namespace sample_test {

inline std::uint8_t PatternPixel(int row, int col, int seed) {
    return static_cast<std::uint8_t>((row * 7 + col + seed) & 0xFF);
}

inline void PutLe(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::vector<std::uint8_t> MakeBmp(int seed, std::size_t length = 1078 + 640 * 480) {
    std::vector<std::uint8_t> bmp(1078 + 640 * 480);
    bmp[0] = 'B';
    bmp[1] = 'M';
    PutLe(bmp, 2, static_cast<std::uint32_t>(bmp.size()), 4);
    PutLe(bmp, 10, 1078, 4);       // pixel data offset
    PutLe(bmp, 14, 40, 4);         // information header size
    PutLe(bmp, 18, 640, 4);        // width
    PutLe(bmp, 22, 480, 4);        // height, positive: bottom-up
    PutLe(bmp, 26, 1, 2);          // planes
    PutLe(bmp, 28, 8, 2);          // bits per pixel
    PutLe(bmp, 34, 640 * 480, 4);  // image size
    PutLe(bmp, 46, 256, 4);        // palette entries
    for (int i = 0; i < 256; ++i) {
        const auto grey = static_cast<std::uint8_t>(i);
        std::uint8_t entry[4] = {grey, grey, grey, 0};
        std::memcpy(&bmp[54 + 4 * i], entry, 4);
    }
    for (int row = 0; row < 480; ++row)
        for (int col = 0; col < 640; ++col)
            bmp[1078 + (479 - row) * 640 + col] = PatternPixel(row, col, seed);
    bmp.resize(length);
    return bmp;
}

// The raw image the record must carry for a BMP of this seed: top row first.
inline std::vector<std::uint8_t> ExpectedRaw(int seed) {
    std::vector<std::uint8_t> raw(640 * 480);
    for (int row = 0; row < 480; ++row)
        for (int col = 0; col < 640; ++col) raw[row * 640 + col] = PatternPixel(row, col, seed);
    return raw;
}

}  // namespace sample_test
