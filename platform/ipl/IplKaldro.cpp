// The image library: frame geometry, BMP writer and the calls around the eye finder.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "IPL_Kaldro.h"
#include "IplEyeFinder.h"
#include "IplTestHooks.h"
#include "ScannerIds.h"

namespace {

// Larger sizes are refused so that no size product can overflow.
constexpr int32_t kMaxDimension = 8192;

// Written once by the init calls (idempotent); read by nothing but the device init check.
std::atomic<bool> libraryInitialised{false};

// Holds the test hook and its context behind one mutex. iplTestSetEyeInfoHook writes both under
// the lock and iplIRISGetEyeInfo reads both under it, so a reader never pairs one hook with
// another hook's context.
struct HookSlot {
    std::mutex lock;
    IplEyeInfoHook hook = nullptr;
    void* context = nullptr;
};

// The slot is a function-local static, so it is built on first use, and the language makes that
// construction happen once even when threads reach it together.
HookSlot& Hook() {
    static HookSlot slot;
    return slot;
}

// Both sides must lie in 1..8192. At the limit the pixel count is 8192 * 8192 = 67,108,864, which
// still fits in int32_t and in the uint32_t BMP size fields.
bool ValidSize(int32_t width, int32_t height) {
    return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension;
}

// One axis of the area-average scaling: the weights of source pixels for each output pixel, in
// units of 1/outCount source pixel, so every output pixel's weights sum to inCount.
struct AxisWeights {
    std::vector<int32_t> first;   // first source index per output pixel
    std::vector<int32_t> weight;  // flattened weights, `span` per output pixel
    // Slots per output pixel, inCount / outCount + 2. An output pixel is inCount units wide and
    // may start part way into a source pixel, so it touches at most that many source pixels;
    // unused slots keep weight 0.
    int32_t span = 0;
};

// Builds the weights from exact integer overlaps. Example, 960 source pixels to 640: span is 3,
// and output 1 covers [960, 1920) with firstSource 1. Source 1 overlaps [960, 1280) for 320,
// source 2 overlaps [1280, 1920) for 640 and source 3 overlaps nothing, so the weights are (320,
// 640), summing to 960. Enlarging works too: 1 source pixel to 4 outputs gives each output weight
// 1 on source 0.
AxisWeights MakeAxis(int32_t inCount, int32_t outCount) {
    AxisWeights axis;
    axis.span = inCount / outCount + 2;
    axis.first.resize(static_cast<size_t>(outCount));
    axis.weight.assign(static_cast<size_t>(outCount) * static_cast<size_t>(axis.span), 0);
    for (int32_t o = 0; o < outCount; ++o) {
        // Output pixel o covers [o * inCount, (o + 1) * inCount) in units where a source pixel
        // is outCount wide.
        const int64_t begin = static_cast<int64_t>(o) * inCount;
        const int64_t end = begin + inCount;
        const int32_t firstSource = static_cast<int32_t>(begin / outCount);
        axis.first[static_cast<size_t>(o)] = firstSource;
        for (int32_t k = 0; k < axis.span; ++k) {
            const int64_t s = firstSource + k;
            // Stops at the axis's last source pixel so the final output never indexes past it;
            // that output's remaining slots keep weight 0.
            if (s >= inCount) break;
            const int64_t overlap =
                std::min(end, (s + 1) * outCount) - std::max(begin, s * outCount);
            // The last slot usually lies past end and gives a zero or negative overlap, which is
            // left as the 0 from assign.
            if (overlap > 0) {
                axis.weight[static_cast<size_t>(o) * static_cast<size_t>(axis.span) +
                            static_cast<size_t>(k)] = static_cast<int32_t>(overlap);
            }
        }
    }
    return axis;
}

// Area average by 2/3 in both directions: raw weights (2, 1, 0) and (0, 1, 2) per axis.
void ScaleTwoThirds(const uint8_t* raw, int32_t rawStride, uint8_t* out, int32_t width,
                    int32_t height) {
    // Three raw columns feed each two output columns. The caller guarantees even sides and a
    // window of width / 2 * 3 columns by height / 2 * 3 rows.
    const int32_t rawWidth = width / 2 * 3;
    std::vector<uint16_t> upper(static_cast<size_t>(rawWidth)),
        lower(static_cast<size_t>(rawWidth));
    for (int32_t y = 0; y < height; y += 2) {
        const uint8_t* r0 = raw + static_cast<size_t>(y / 2 * 3) * rawStride;
        const uint8_t* r1 = r0 + rawStride;
        const uint8_t* r2 = r1 + rawStride;
        for (int32_t x = 0; x < rawWidth; ++x) {
            // Vertical weights come first: upper weighs the three rows (2, 1, 0) and lower (0, 1,
            // 2). The largest value, 3 * 255 = 765, fits in uint16_t.
            upper[static_cast<size_t>(x)] = static_cast<uint16_t>(2 * r0[x] + r1[x]);
            lower[static_cast<size_t>(x)] = static_cast<uint16_t>(r1[x] + 2 * r2[x]);
        }
        uint8_t* o0 = out + static_cast<size_t>(y) * width;
        uint8_t* o1 = o0 + width;
        for (int32_t x = 0, s = 0; x < width; x += 2, s += 3) {
            const uint16_t* a = upper.data() + s;
            const uint16_t* b = lower.data() + s;
            // Horizontal weights (2, 1) and (1, 2) bring the total weight to 3 * 3 = 9, and + 4
            // rounds to nearest. Example, raw columns 30, 60, 90 repeated in all three rows give
            // upper 90, 180, 270. Then o0[x] = (180 + 180 + 4) / 9 = 40 and o0[x + 1] = (180 + 540
            // + 4) / 9 = 80.
            o0[x] = static_cast<uint8_t>((2 * a[0] + a[1] + 4) / 9);
            o0[x + 1] = static_cast<uint8_t>((a[1] + 2 * a[2] + 4) / 9);
            o1[x] = static_cast<uint8_t>((2 * b[0] + b[1] + 4) / 9);
            o1[x + 1] = static_cast<uint8_t>((b[1] + 2 * b[2] + 4) / 9);
        }
    }
}

}  // namespace

extern "C" {

// Only the frame size is checked; the sizes are not kept, and repeated calls succeed.
int32_t iplLibInit(int32_t rawWidth, int32_t rawHeight) {
    if (!ValidSize(rawWidth, rawHeight)) return IPL_INVALID_PARAMETER;
    libraryInitialised.store(true);
    return IPL_SUCCESS;
}

// The checks run in a fixed order: missing library init before a wrong vendor, and a wrong vendor
// before a wrong product. Success changes no state.
int32_t iplDeviceInit(int32_t vendorId, int32_t productId) {
    if (!libraryInitialised.load()) return IPL_NOT_INITIALISED;
    if (vendorId != scanner::VendorId()) return IPL_INVALID_VENDOR_ID;
    if (productId != scanner::kProductId) return IPL_INVALID_PRODUCT_ID;
    return IPL_SUCCESS;
}

// Example, 1280 x 720 to 640 x 480: cropWidth = 720 * 640 / 480 = 960, which fits, so the window
// is 960 x 720 at (160, 0). A frame narrower than the image's ratio, 100 x 1000, gets 100 x 75 at
// (0, 462).
int32_t iplGetRawMapping(int32_t rawWidth, int32_t rawHeight, int32_t imageWidth,
                         int32_t imageHeight, IplRawMapping* out) {
    if (out == nullptr || !ValidSize(rawWidth, rawHeight) || !ValidSize(imageWidth, imageHeight)) {
        return IPL_INVALID_PARAMETER;
    }
    // The widest window of the processed image's aspect ratio that fits the frame.
    int64_t cropWidth = static_cast<int64_t>(rawHeight) * imageWidth / imageHeight;
    int64_t cropHeight = rawHeight;
    // When full height would be too wide, the width is pinned instead. The recomputed height then
    // stays below rawHeight, so the window never leaves the frame.
    if (cropWidth > rawWidth) {
        cropWidth = rawWidth;
        cropHeight = static_cast<int64_t>(rawWidth) * imageHeight / imageWidth;
    }
    // Floor division can give 0: rawWidth 5, rawHeight 1 with a 1 x 2 image yields cropWidth 0.
    // Clamping to 1 keeps the window non-empty and, since both raw sides are at least 1, inside
    // the frame.
    out->cropWidth = static_cast<int32_t>(std::max<int64_t>(cropWidth, 1));
    out->cropHeight = static_cast<int32_t>(std::max<int64_t>(cropHeight, 1));
    out->cropX = (rawWidth - out->cropWidth) / 2;
    out->cropY = (rawHeight - out->cropHeight) / 2;
    return IPL_SUCCESS;
}

// raw must hold rawWidth * rawHeight bytes and processed imageWidth * imageHeight bytes; only the
// crop window is read. Size errors from iplGetRawMapping are returned unchanged.
int32_t iplProcessRawImage(const uint8_t* raw, uint8_t* processed, int32_t rawWidth,
                           int32_t rawHeight, int32_t /*calibration1*/, int32_t /*calibration2*/,
                           int32_t /*calibration3*/, int32_t /*calibration4*/, int32_t imageWidth,
                           int32_t imageHeight, uint8_t /*flag*/, int32_t /*angle*/) {
    if (raw == nullptr || processed == nullptr) return IPL_INVALID_PARAMETER;
    IplRawMapping map{};
    const int32_t mapped = iplGetRawMapping(rawWidth, rawHeight, imageWidth, imageHeight, &map);
    if (mapped != IPL_SUCCESS) return mapped;
    // The scanner's geometry: every 3 x 3 raw block becomes 2 x 2 processed pixels, with the
    // same weights as the general path below.
    if (map.cropWidth * 2 == imageWidth * 3 && map.cropHeight * 2 == imageHeight * 3 &&
        imageWidth % 2 == 0 && imageHeight % 2 == 0) {
        // This path is taken only when the window is exactly 3/2 of the image on both axes and
        // both image sides are even, because ScaleTwoThirds writes pixels and rows in pairs. The
        // scanner's 1280 x 720 to 640 x 480 qualifies.
        try {
            ScaleTwoThirds(raw + static_cast<size_t>(map.cropY) * rawWidth + map.cropX, rawWidth,
                           processed, imageWidth, imageHeight);
        } catch (...) {
            return IPL_MEMORY_ERROR;
        }
        return IPL_SUCCESS;
    }
    try {
        const AxisWeights ax = MakeAxis(map.cropWidth, imageWidth);
        const AxisWeights ay = MakeAxis(map.cropHeight, imageHeight);
        // Horizontal pass into one row of sums per source row, then the vertical pass.
        std::vector<uint32_t> rows(static_cast<size_t>(map.cropHeight) *
                                   static_cast<size_t>(imageWidth));
        // Row sums fit in uint32_t: a row's horizontal weights sum to cropWidth, at most 8192, and
        // 8192 * 255 is about 2.1 million.
        for (int32_t r = 0; r < map.cropHeight; ++r) {
            const uint8_t* src = raw + static_cast<size_t>(map.cropY + r) * rawWidth + map.cropX;
            uint32_t* dst = rows.data() + static_cast<size_t>(r) * imageWidth;
            for (int32_t o = 0; o < imageWidth; ++o) {
                const int32_t* w = ax.weight.data() + static_cast<size_t>(o) * ax.span;
                const uint8_t* s = src + ax.first[static_cast<size_t>(o)];
                // Reading stops at the window's right edge, which on the last raw row is also the
                // buffer's end.
                const int32_t limit =
                    std::min(ax.span, map.cropWidth - ax.first[static_cast<size_t>(o)]);
                uint32_t sum = 0;
                for (int32_t k = 0; k < limit; ++k) sum += static_cast<uint32_t>(w[k]) * s[k];
                dst[o] = sum;
            }
        }
        // Horizontal weights sum to cropWidth and vertical ones to cropHeight, so their product
        // normalises the sum, and + denominator / 2 rounds to nearest. A uniform value v comes
        // back as exactly v. The 64-bit sum holds up to 255 * 8192 * 8192.
        const uint64_t denominator =
            static_cast<uint64_t>(map.cropWidth) * static_cast<uint64_t>(map.cropHeight);
        for (int32_t o = 0; o < imageHeight; ++o) {
            const int32_t* w = ay.weight.data() + static_cast<size_t>(o) * ay.span;
            const int32_t first = ay.first[static_cast<size_t>(o)];
            const int32_t limit = std::min(ay.span, map.cropHeight - first);
            uint8_t* out = processed + static_cast<size_t>(o) * imageWidth;
            for (int32_t x = 0; x < imageWidth; ++x) {
                uint64_t sum = 0;
                for (int32_t k = 0; k < limit; ++k) {
                    sum += static_cast<uint64_t>(w[k]) *
                           rows[static_cast<size_t>(first + k) * imageWidth + x];
                }
                out[x] = static_cast<uint8_t>((sum + denominator / 2) / denominator);
            }
        }
    } catch (...) {
        return IPL_MEMORY_ERROR;
    }
    return IPL_SUCCESS;
}

// Writes an 8-bit paletted BMP: a 14-byte file header, a 40-byte info header and a 1024-byte grey
// palette ending at byte 1077, then the pixels from IPL_BMP_HEADER_LENGTH. bmp must hold
// IPL_BMP_HEADER_LENGTH + imageWidth * imageHeight bytes, and the height argument comes before the
// width.
int32_t iplConvertRawToBmp(const uint8_t* processed, uint8_t* bmp, int32_t imageHeight,
                           int32_t imageWidth, int32_t /*mode*/) {
    // BMP rows are padded to 4 bytes. With widths that are multiples of 4 there is no padding, so
    // each row is copied as it is.
    if (processed == nullptr || bmp == nullptr || !ValidSize(imageWidth, imageHeight) ||
        imageWidth % 4 != 0) {
        return IPL_INVALID_PARAMETER;
    }
    const uint32_t pixelBytes =
        static_cast<uint32_t>(imageWidth) * static_cast<uint32_t>(imageHeight);
    const uint32_t fileSize = pixelBytes + IPL_BMP_HEADER_LENGTH;
    // BMP fields are little-endian; writing byte by byte makes the result independent of the
    // host's byte order.
    auto put16 = [](uint8_t* p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // File header (14 bytes).
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(bmp + 2, fileSize);
    put32(bmp + 6, 0);
    put32(bmp + 10, IPL_BMP_HEADER_LENGTH);
    // Info header (40 bytes): a positive height means the rows are stored bottom first.
    put32(bmp + 14, 40);
    put32(bmp + 18, static_cast<uint32_t>(imageWidth));
    put32(bmp + 22, static_cast<uint32_t>(imageHeight));
    put16(bmp + 26, 1);
    put16(bmp + 28, 8);
    // These fields are: no compression, image bytes, zero horizontal and vertical resolution, 256
    // palette colours used, and 0 important colours.
    put32(bmp + 30, 0);
    put32(bmp + 34, pixelBytes);
    put32(bmp + 38, 0);
    put32(bmp + 42, 0);
    put32(bmp + 46, 256);
    put32(bmp + 50, 0);
    // Grey palette: entry i is (blue, green, red, 0) = (i, i, i, 0), so pixel bytes are greys.
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t* entry = bmp + 54 + 4 * i;
        entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i);
        entry[3] = 0;
    }
    // Row r of the top-first processed image goes to slot imageHeight - 1 - r; with height 3, row
    // 0 lands last.
    for (int32_t r = 0; r < imageHeight; ++r) {
        std::memcpy(
            bmp + IPL_BMP_HEADER_LENGTH + static_cast<size_t>(imageHeight - 1 - r) * imageWidth,
            processed + static_cast<size_t>(r) * imageWidth, static_cast<size_t>(imageWidth));
    }
    return IPL_SUCCESS;
}

// The hook and context are copied under the lock and the hook is called outside it, so a slow hook
// does not hold up iplTestSetEyeInfoHook. A nonzero return means the hook has filled info; zero
// falls through to FindEye.
int32_t iplIRISGetEyeInfo(const uint8_t* processed, int32_t imageWidth, int32_t imageHeight,
                          int32_t /*pixelResolution*/, int32_t /*mode*/, int32_t /*flags*/,
                          IplEyeInfo* info) {
    if (processed == nullptr || info == nullptr || !ValidSize(imageWidth, imageHeight)) {
        return IPL_INVALID_PARAMETER;
    }
    IplEyeInfoHook hook = nullptr;
    void* context = nullptr;
    {
        std::lock_guard guard(Hook().lock);
        hook = Hook().hook;
        context = Hook().context;
    }
    if (hook != nullptr && hook(processed, imageWidth, imageHeight, info, context) != 0) {
        return IPL_SUCCESS;
    }
    // An exception from FindEye becomes IPL_MEMORY_ERROR, with info reset to a value-initialised
    // IplEyeInfo.
    try {
        *info = ipl::FindEye(processed, imageWidth, imageHeight);
    } catch (...) {
        *info = IplEyeInfo{};
        return IPL_MEMORY_ERROR;
    }
    return IPL_SUCCESS;
}

// A null hook removes it. The context pointer is handed back to the hook on each call and is not
// owned here.
void iplTestSetEyeInfoHook(IplEyeInfoHook hook, void* context) {
    std::lock_guard guard(Hook().lock);
    Hook().hook = hook;
    Hook().context = context;
}

// Only the library flag is cleared, so iplDeviceInit reports IPL_NOT_INITIALISED until iplLibInit
// runs again.
void iplTestResetInit(void) {
    libraryInitialised.store(false);
}

}  // extern "C"
