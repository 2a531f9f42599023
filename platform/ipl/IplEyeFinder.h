#pragma once
// The eye finder behind iplIRISGetEyeInfo: pupil and iris of one processed image.

#include <cstdint>

#include "IPL_Kaldro.h"

namespace ipl {

// Pure function of the image; safe on any number of threads at once.
IplEyeInfo FindEye(const uint8_t* image, int32_t width, int32_t height);

}  // namespace ipl
