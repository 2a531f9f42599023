// Eye images from outside: a small image of any content runs through every extraction stage, the
// protection of whatever code comes out, and both eye-image renderers. The first bytes choose the
// image size and the mode; the rest is tiled over the pixels.

#include <cstdint>
#include <vector>

#include "EngineTesting.h"
#include "EyeImages.h"
#include "extraction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Small images keep a run short; the stages refuse images below their own minimum sizes.
    const int32_t width = 40 + data[0] % 89;
    const int32_t height = 40 + data[1] % 57;
    const bool fineMode = (data[2] & 1) != 0;
    std::vector<uint8_t> image(static_cast<size_t>(width) * height);
    const size_t count = size - 4;
    for (size_t i = 0; i < image.size(); ++i) image[i] = count ? data[4 + i % count] : data[3];

    // Far more than images this small need, and a quarter of the smaller required size, so that
    // zeroing it after every run does not dominate the run.
    constexpr size_t kWorkingSet = 2 << 20;
    static std::vector<uint64_t> workingSet(kWorkingSet / 8);
    uint8_t code[voq3::kCodeBufferSize] = {};
    voq3_eye_info info{};
    voq3::segmentation_record segmentation{};
    voq3::protect_iris_code(voq3::testing::TestKeys(), voq3::real_stages(), image.data(), width,
                            height, code, &info, workingSet.data(), kWorkingSet, fineMode,
                            &segmentation);

    // Exactly sized, so any write past the end is caught.
    const int32_t ow = 80;
    const int32_t oh = 60;
    std::vector<uint8_t> crop(ow * oh);
    std::vector<uint8_t> masked(ow * oh);
    const voq3::circle_record& c = segmentation.circle;
    voq3::crop_eye_image(image.data(), width, height, c.irisX, c.irisY, c.irisRadius, crop.data(),
                         ow, oh);
    voq3::render_masked_eye_image_with_own_arena(image.data(), width, height, c.irisX, c.irisY,
                                                 c.irisRadius, segmentation.eyelids, masked.data(),
                                                 ow, oh);
    return 0;
}
