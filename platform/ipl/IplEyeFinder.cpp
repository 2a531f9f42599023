#include "IplEyeFinder.h"

#include <cstddef>

namespace ipl {

IplEyeInfo FindEye(const uint8_t* image, int32_t width, int32_t height) {
    IplEyeInfo info{};
    uint64_t sum = 0;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (size_t i = 0; i < count; ++i) sum += image[i];
    info.measure = static_cast<int32_t>(sum / count);
    return info;
}

}  // namespace ipl
