// Arbitrary frames through the image library: scaling to an arbitrary processed size, the BMP
// writer and the eye finder must stay inside their buffers whatever the pixels and sizes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "IPL_Kaldro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int32_t width = 1 + data[0] % 96;
    const int32_t outWidth = 4 * (1 + data[1] % 24);
    const int32_t outHeight = 1 + data[2] % 80;
    const uint8_t* pixels = data + 3;
    const int32_t height = static_cast<int32_t>((size - 3) / static_cast<size_t>(width));
    if (height == 0) return 0;

    IplEyeInfo info{};
    iplIRISGetEyeInfo(pixels, width, height, 500, 4, 1, &info);

    std::vector<uint8_t> processed(static_cast<size_t>(outWidth) * outHeight);
    if (iplProcessRawImage(pixels, processed.data(), width, height, 0, 0, 0, 0, outWidth, outHeight,
                           0, 180) == IPL_SUCCESS) {
        std::vector<uint8_t> bmp(processed.size() + IPL_BMP_HEADER_LENGTH);
        iplConvertRawToBmp(processed.data(), bmp.data(), outHeight, outWidth, 2);
        iplIRISGetEyeInfo(processed.data(), outWidth, outHeight, 500, 4, 1, &info);
    }
    return 0;
}
