// Eye images from outside: an image of any content runs through every extraction stage, the
// protection of whatever code comes out, and both eye-image renderers. The first bytes choose the
// image and the mode. Most inputs are small images with the rest of the input tiled over their
// pixels (quick, and they reach the stages' size limits); one in sixteen is a full-size 640 x 480
// (or 480 x 640) eye drawn from the input: pupil, iris, lids and glints placed and shaded by its
// bytes, anywhere on or off the image, with the remaining bytes as texture, so that the stages
// work on real circles, lids and codes at the size the scanner delivers.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "EngineTesting.h"
#include "EyeImages.h"
#include "extraction.h"

namespace {

// Reads the input byte after byte, 0 once it runs out.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }
    const uint8_t* Rest() const { return data_ + at_; }
    size_t RestSize() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::vector<uint8_t> SmallImage(Bytes& in, uint8_t first, uint8_t second, int32_t* width,
                                int32_t* height) {
    *width = 40 + first % 89;
    *height = 40 + second % 57;
    std::vector<uint8_t> image(static_cast<size_t>(*width) * *height);
    const uint8_t fill = in.Next();
    const uint8_t* rest = in.Rest();
    const size_t count = in.RestSize();
    for (size_t i = 0; i < image.size(); ++i) image[i] = count ? rest[i % count] : fill;
    return image;
}

std::vector<uint8_t> FullSizeEye(Bytes& in, bool portrait, int32_t* width, int32_t* height) {
    *width = portrait ? 480 : 640;
    *height = portrait ? 640 : 480;
    const int32_t w = *width;
    const int32_t h = *height;
    // Centre anywhere from a little off the image to the far side.
    const int32_t cx = -40 + (in.Next() * (w + 80)) / 255;
    const int32_t cy = -40 + (in.Next() * (h + 80)) / 255;
    const int32_t pupil = 4 + in.Next() % 100;
    const int32_t iris = pupil + 5 + in.Next() % 150;
    const int32_t pupilGrey = in.Next() % 70;
    const int32_t irisGrey = 40 + in.Next() % 160;
    const int32_t scleraGrey = 100 + in.Next() % 156;
    const int32_t upperLid = in.Next() % 160;  // rows above the centre where the upper lid is
    const int32_t lowerLid = in.Next() % 160;
    const int32_t lidBend = 1 + in.Next() % 8;
    const int32_t texture = in.Next() % 64;  // texture strength
    struct Glint {
        int32_t x, y, r;
    } glints[3];
    for (Glint& g : glints) {
        g.x = cx + static_cast<int8_t>(in.Next()) / 2;
        g.y = cy + static_cast<int8_t>(in.Next()) / 2;
        g.r = in.Next() % 9;
    }
    const uint8_t* rest = in.Rest();
    const size_t count = in.RestSize();

    std::vector<uint8_t> image(static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const int64_t dx = x - cx;
            const int64_t dy = y - cy;
            const int64_t d2 = dx * dx + dy * dy;
            int32_t v = d2 < int64_t{pupil} * pupil ? pupilGrey
                        : d2 < int64_t{iris} * iris ? irisGrey
                                                    : scleraGrey;
            // Lids: parabolas opening away from the centre; skin beyond them.
            const int64_t bend = dx * dx * lidBend / 2000;
            if (dy < -upperLid + bend || dy > lowerLid - bend) v = scleraGrey * 3 / 4;
            if (count != 0 && texture != 0) {
                const int32_t t = rest[(static_cast<size_t>(y) * w + x) % count];
                v += (t - 128) * texture / 128;
            }
            for (const Glint& g : glints) {
                const int32_t gx = x - g.x;
                const int32_t gy = y - g.y;
                if (g.r != 0 && gx * gx + gy * gy <= g.r * g.r) v = 255;
            }
            image[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    Bytes in(data, size);
    const uint8_t first = in.Next();
    const uint8_t second = in.Next();
    const uint8_t flags = in.Next();
    const bool fineMode = (flags & 1) != 0;
    const bool fullSize = (flags & 0x1E) == 0;
    int32_t width = 0;
    int32_t height = 0;
    const std::vector<uint8_t> image = fullSize
                                           ? FullSizeEye(in, (flags & 0x20) != 0, &width, &height)
                                           : SmallImage(in, first, second, &width, &height);

    // Small images get a quarter of the smaller required size, far more than they need, so that
    // zeroing it after every run does not dominate the run; full-size ones the size the export
    // requires for their mode.
    const size_t workingSetSize =
        fullSize ? voq3::working_set_size(fineMode ? 150 : 200) : size_t{2} << 20;
    static std::vector<uint64_t> workingSet(voq3::kFineWorkingSet / 8);
    uint8_t code[voq3::kCodeBufferSize] = {};
    voq3_eye_info info{};
    voq3::segmentation_record segmentation{};
    voq3::protect_iris_code(voq3::testing::TestKeys(), voq3::real_stages(), image.data(), width,
                            height, code, &info, workingSet.data(), workingSetSize, fineMode,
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
