// The image library's argument checks, frame geometry and BMP layout.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "EyeGen.h"
#include "IPL_Kaldro.h"
#include "IplTestHooks.h"
#include "ScannerIds.h"

namespace {

// The scanner's sizes: a 1280 x 720 frame to a 640 x 480 image, which maps to the 960 x 720 centre
// window and takes the two-thirds path.
constexpr int32_t kRawW = 1280, kRawH = 720, kW = 640, kH = 480;

// Reads the little-endian fields written by put32. The top byte is cast first so that shifting a
// value of 128 or more by 24 stays unsigned.
uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Runs the scanner-sized conversion; out must already hold kW * kH bytes.
int32_t Process(const std::vector<uint8_t>& raw, std::vector<uint8_t>& out) {
    return iplProcessRawImage(raw.data(), out.data(), kRawW, kRawH, 3412, 2340, 204, 210, kW, kH, 0,
                              180);
}

TEST(IplInit, DeviceInitNeedsLibraryInitAndTheScannerIds) {
    // Clearing the flag first keeps the result independent of whether an earlier test called
    // iplLibInit.
    iplTestResetInit();
    EXPECT_EQ(iplDeviceInit(scanner::VendorId(), scanner::kProductId), IPL_NOT_INITIALISED);
    EXPECT_EQ(iplLibInit(0, 720), IPL_INVALID_PARAMETER);
    EXPECT_EQ(iplLibInit(1280, -1), IPL_INVALID_PARAMETER);
    EXPECT_EQ(iplLibInit(kRawW, kRawH), IPL_SUCCESS);
    EXPECT_EQ(iplLibInit(kRawW, kRawH), IPL_SUCCESS) << "idempotent";
    // Each bad-id call passes the other id correctly, so each one exercises a single check.
    EXPECT_EQ(iplDeviceInit(scanner::VendorId() + 1, scanner::kProductId), IPL_INVALID_VENDOR_ID);
    EXPECT_EQ(iplDeviceInit(scanner::VendorId(), 0x3101), IPL_INVALID_PRODUCT_ID);
    EXPECT_EQ(iplDeviceInit(scanner::VendorId(), scanner::kProductId), IPL_SUCCESS);
    EXPECT_EQ(iplDeviceInit(scanner::VendorId(), scanner::kProductId), IPL_SUCCESS);
}

TEST(IplArguments, NullPointersAndBadSizesAreInvalidParameters) {
    std::vector<uint8_t> raw(static_cast<size_t>(kRawW) * kRawH, 0);
    std::vector<uint8_t> image(static_cast<size_t>(kW) * kH, 0);
    std::vector<uint8_t> bmp(image.size() + IPL_BMP_HEADER_LENGTH, 0);
    IplEyeInfo info{};
    IplRawMapping map{};
    // Each call breaks one rule: a null pointer, a zero or negative side, 100000 above the 8192
    // limit, or a BMP width that is not a multiple of 4.
    const int32_t results[] = {
        iplProcessRawImage(nullptr, image.data(), kRawW, kRawH, 0, 0, 0, 0, kW, kH, 0, 180),
        iplProcessRawImage(raw.data(), nullptr, kRawW, kRawH, 0, 0, 0, 0, kW, kH, 0, 180),
        iplProcessRawImage(raw.data(), image.data(), 0, kRawH, 0, 0, 0, 0, kW, kH, 0, 180),
        iplProcessRawImage(raw.data(), image.data(), kRawW, kRawH, 0, 0, 0, 0, kW, -480, 0, 180),
        iplProcessRawImage(raw.data(), image.data(), 100000, kRawH, 0, 0, 0, 0, kW, kH, 0, 180),
        iplConvertRawToBmp(nullptr, bmp.data(), kH, kW, 2),
        iplConvertRawToBmp(image.data(), nullptr, kH, kW, 2),
        iplConvertRawToBmp(image.data(), bmp.data(), 0, kW, 2),
        iplConvertRawToBmp(image.data(), bmp.data(), kH, 638, 2),  // rows would need padding
        iplIRISGetEyeInfo(nullptr, kW, kH, 500, 4, 1, &info),
        iplIRISGetEyeInfo(image.data(), kW, kH, 500, 4, 1, nullptr),
        iplIRISGetEyeInfo(image.data(), kW, 0, 500, 4, 1, &info),
        iplGetRawMapping(kRawW, kRawH, kW, kH, nullptr),
        iplGetRawMapping(kRawW, 0, kW, kH, &map),
    };
    for (size_t i = 0; i < std::size(results); ++i) {
        // The index in the message names the failing call.
        EXPECT_EQ(results[i], IPL_INVALID_PARAMETER) << "call " << i;
    }
}

TEST(IplGeometry, ScannerFrameIsCroppedToTheCentreAndScaledByOneAndAHalf) {
    IplRawMapping map{};
    // 720 * 640 / 480 = 960 fits within 1280, so the window is 960 x 720 and cropX = (1280 - 960)
    // / 2 = 160.
    ASSERT_EQ(iplGetRawMapping(kRawW, kRawH, kW, kH, &map), IPL_SUCCESS);
    EXPECT_EQ(map.cropX, 160);
    EXPECT_EQ(map.cropY, 0);
    EXPECT_EQ(map.cropWidth, 960);
    EXPECT_EQ(map.cropHeight, 720);
}

TEST(IplGeometry, ProcessedPixelIsTheAreaAverageOfItsRawPixels) {
    // Raw pixel value depends on its column within each 3-column block and its row parity, so
    // the 1.5 scaling's weights (1, 1/2 | 1/2, 1) show in the result.
    std::vector<uint8_t> raw(static_cast<size_t>(kRawW) * kRawH);
    for (int32_t y = 0; y < kRawH; ++y) {
        for (int32_t x = 0; x < kRawW; ++x) {
            const int32_t c = (x - 160) % 3;
            // Columns outside the window [160, 1120) are 255, so any read beyond the crop would
            // pull edge columns 0 or 639 away from 40 or 80. For x < 160, c is negative, but those
            // pixels take 255 before c is used.
            raw[static_cast<size_t>(y) * kRawW + x] = x < 160 || x >= 1120
                                                          ? 255
                                                          : static_cast<uint8_t>(c == 0   ? 30
                                                                                 : c == 1 ? 60
                                                                                          : 90);
        }
    }
    std::vector<uint8_t> image(static_cast<size_t>(kW) * kH, 0);
    ASSERT_EQ(Process(raw, image), IPL_SUCCESS);
    // Even output columns: (30 + 60 / 2) / 1.5 = 40; odd: (60 / 2 + 90) / 1.5 = 80.
    for (int32_t y : {0, 1, 240, 479}) {
        for (int32_t x : {0, 1, 2, 3, 320, 321, 638, 639}) {
            EXPECT_EQ(image[static_cast<size_t>(y) * kW + x], x % 2 == 0 ? 40 : 80)
                << x << "," << y;
        }
    }
}

TEST(IplGeometry, OtherSizesAverageTheRawPixelsTheyCover) {
    // 1280 x 720 to 320 x 240: the 960 x 720 window in 3 x 3 blocks.
    std::vector<uint8_t> raw(static_cast<size_t>(kRawW) * kRawH);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>((i * 37 + i / kRawW * 11) % 251);
    // 320 x 240 also gets the 960 x 720 window but not the 3/2 ratio, so the general path runs,
    // with weight 320 on three source pixels per axis. The denominator 960 * 720 is 9 * 320 * 240,
    // so the result is floor((S + 4.5) / 9), which for an integer block sum S equals (sum + 4) /
    // 9.
    std::vector<uint8_t> image(320 * 240, 0);
    ASSERT_EQ(
        iplProcessRawImage(raw.data(), image.data(), kRawW, kRawH, 0, 0, 0, 0, 320, 240, 0, 180),
        IPL_SUCCESS);
    for (int32_t y : {0, 7, 239}) {
        for (int32_t x : {0, 1, 100, 319}) {
            int sum = 0;
            for (int32_t dy = 0; dy < 3; ++dy) {
                for (int32_t dx = 0; dx < 3; ++dx)
                    sum += raw[static_cast<size_t>(3 * y + dy) * kRawW + 160 + 3 * x + dx];
            }
            EXPECT_EQ(image[static_cast<size_t>(y) * 320 + x], (sum + 4) / 9) << x << "," << y;
        }
    }
}

// Sizes other than the scanner's, up and down, stay inside both buffers (run under ASan) and
// keep a uniform frame uniform.
TEST(IplGeometry, AnySizesStayInBoundsAndKeepUniformFramesUniform) {
    struct Size {
        int32_t rawW, rawH, w, h;
    };
    // The list covers shrinking, enlarging, a 1 x 1 frame, and a frame narrower than the image's
    // ratio (100 x 1000 gives a 100 x 75 window). It also has off-by-one sizes (641 x 479 gives a
    // 638 x 479 window) and non-integer ratios.
    const Size sizes[] = {
        {7, 5, 4, 4},      {5, 7, 4, 4},          {1, 1, 4, 4},        {1280, 720, 1600, 1500},
        {1280, 720, 4, 3}, {100, 1000, 640, 480}, {641, 479, 640, 480}};
    for (const Size& s : sizes) {
        std::vector<uint8_t> raw(static_cast<size_t>(s.rawW) * s.rawH, 123);
        std::vector<uint8_t> image(static_cast<size_t>(s.w) * s.h, 0);
        ASSERT_EQ(iplProcessRawImage(raw.data(), image.data(), s.rawW, s.rawH, 0, 0, 0, 0, s.w, s.h,
                                     0, 180),
                  IPL_SUCCESS)
            << s.rawW << "x" << s.rawH << " -> " << s.w << "x" << s.h;
        // Each output's weights sum to the denominator, so 123 must come back exactly, not 122 or
        // 124.
        for (uint8_t v : image)
            ASSERT_EQ(v, 123) << s.rawW << "x" << s.rawH << " -> " << s.w << "x" << s.h;
        IplEyeInfo info{};
        ASSERT_EQ(iplIRISGetEyeInfo(image.data(), s.w, s.h, 500, 4, 1, &info), IPL_SUCCESS);
        // On a uniform image the finder is expected to report quality 0 and a measure equal to the
        // grey level.
        EXPECT_EQ(info.quality, 0);
        EXPECT_EQ(info.measure, 123);
    }
}

// Whatever the pixels, the finder answers within the image (run under ASan).
TEST(IplEyeFinder, ArbitraryImagesGiveAnswersInsideTheImage) {
    // A xorshift generator with a fixed seed, so every run sees the same 40 sizes and images:
    // widths 4 to 203, heights 1 to 200.
    uint64_t x = 88172645463325252ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int round = 0; round < 40; ++round) {
        const int32_t w = 4 + static_cast<int32_t>(next() % 200),
                      h = 1 + static_cast<int32_t>(next() % 200);
        std::vector<uint8_t> image(static_cast<size_t>(w) * h);
        // Styles cycle through noise, a checkerboard of 9 x 7 blocks, and a dark disc of radius w
        // / 6 on a lighter background.
        const int style = round % 3;
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t c = 0; c < w; ++c) {
                uint8_t v = static_cast<uint8_t>(next());
                if (style == 1) v = (c / 9 + y / 7) % 2 ? 200 : 10;  // blocks
                if (style == 2)
                    v = std::hypot(c - w / 2.0, y - h / 2.0) < w / 6.0 ? 15 : 120;  // a disc
                image[static_cast<size_t>(y) * w + c] = v;
            }
        }
        IplEyeInfo info{};
        ASSERT_EQ(iplIRISGetEyeInfo(image.data(), w, h, 500, 4, 1, &info), IPL_SUCCESS);
        EXPECT_LE(info.quality, 100);
        // The position is checked only when the finder reports a find.
        if (info.quality > 0) {
            EXPECT_TRUE(info.x >= 0 && info.x < w && info.y >= 0 && info.y < h) << w << "x" << h;
        }
    }
}

TEST(IplGeometry, UniformFrameStaysUniform) {
    std::vector<uint8_t> raw(static_cast<size_t>(kRawW) * kRawH, 77);
    std::vector<uint8_t> image(static_cast<size_t>(kW) * kH, 0);
    ASSERT_EQ(Process(raw, image), IPL_SUCCESS);
    // On the two-thirds path each weighted sum is 9 * 77, so (9 * 77 + 4) / 9 gives 77 at every
    // pixel.
    for (uint8_t v : image) ASSERT_EQ(v, 77);
}

TEST(IplBmp, HeaderPaletteAndBottomFirstRows) {
    // A width of 8 meets the multiple-of-4 rule. The buffer has 4 spare bytes of 0xFF to catch
    // writes past the image.
    const int32_t w = 8, h = 3;
    std::vector<uint8_t> image(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 10);
    std::vector<uint8_t> bmp(image.size() + IPL_BMP_HEADER_LENGTH + 4, 0xFF);
    ASSERT_EQ(iplConvertRawToBmp(image.data(), bmp.data(), h, w, 2), IPL_SUCCESS);

    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    // 1078 header bytes plus 8 * 3 = 24 pixel bytes.
    EXPECT_EQ(Le32(&bmp[2]), 1078u + 24u);  // file size
    EXPECT_EQ(Le32(&bmp[6]), 0u);
    EXPECT_EQ(Le32(&bmp[10]), 1078u);  // pixel offset
    EXPECT_EQ(Le32(&bmp[14]), 40u);    // info header size
    EXPECT_EQ(Le32(&bmp[18]), 8u);     // width
    EXPECT_EQ(Le32(&bmp[22]), 3u);     // positive height: bottom row first
    EXPECT_EQ(Le16(&bmp[26]), 1u);     // planes
    EXPECT_EQ(Le16(&bmp[28]), 8u);     // bits per pixel
    EXPECT_EQ(Le32(&bmp[30]), 0u);     // no compression
    EXPECT_EQ(Le32(&bmp[34]), 24u);    // image bytes
    EXPECT_EQ(Le32(&bmp[46]), 256u);   // colours used
    for (int i = 0; i < 256; ++i) {
        const uint8_t* entry = &bmp[54 + 4 * i];
        ASSERT_TRUE(entry[0] == i && entry[1] == i && entry[2] == i && entry[3] == 0) << i;
    }
    for (int32_t r = 0; r < h; ++r) {
        // Image row r must sit at row h - 1 - r of the pixel data.
        EXPECT_EQ(0, std::memcmp(&bmp[1078 + static_cast<size_t>(h - 1 - r) * w],
                                 &image[static_cast<size_t>(r) * w], w))
            << "row " << r;
    }
    EXPECT_EQ(bmp[1078 + 24], 0xFF) << "nothing written past the image";
}

// Answers only images whose first pixel is 200, taking quality from the int behind context.
// Returning 0 hands every other image to the finder.
int ScriptedAnswer(const uint8_t* processed, int32_t, int32_t, IplEyeInfo* info, void* context) {
    if (processed[0] != 200) return 0;
    *info = IplEyeInfo{};
    info->quality = *static_cast<int*>(context);
    info->measure = 115;
    return 1;
}

TEST(IplEyeInfoHook, ScriptedAnswersReplaceTheFinderUntilRemoved) {
    std::vector<uint8_t> image(static_cast<size_t>(kW) * kH, 200);
    int quality = 61;
    iplTestSetEyeInfoHook(ScriptedAnswer, &quality);
    IplEyeInfo info{};
    ASSERT_EQ(iplIRISGetEyeInfo(image.data(), kW, kH, 500, 4, 1, &info), IPL_SUCCESS);
    EXPECT_EQ(info.quality, 61);
    EXPECT_EQ(info.measure, 115);

    // The hook declines other images: the finder measures them.
    std::fill(image.begin(), image.end(), 100);
    ASSERT_EQ(iplIRISGetEyeInfo(image.data(), kW, kH, 500, 4, 1, &info), IPL_SUCCESS);
    // The finder measures the uniform 100 image as 100, which shows the hook did not answer.
    EXPECT_EQ(info.measure, 100);
    EXPECT_LE(info.quality, 0);

    // Clearing the hook restores the finder for later tests, so the 200 image is now measured
    // rather than scripted.
    iplTestSetEyeInfoHook(nullptr, nullptr);
    std::fill(image.begin(), image.end(), 200);
    ASSERT_EQ(iplIRISGetEyeInfo(image.data(), kW, kH, 500, 4, 1, &info), IPL_SUCCESS);
    EXPECT_EQ(info.measure, 200);
    EXPECT_LE(info.quality, 0);
}

// Both eyes' frame threads (and an image request) may be in the library at once.
TEST(IplConcurrency, TwoThreadsGetTheResultsOfOne) {
    // Each Work owns all its buffers, so the two threads share nothing but the library's own
    // state.
    struct Work {
        std::vector<uint8_t> raw;
        std::vector<uint8_t> image;
        std::vector<uint8_t> bmp;
        IplEyeInfo info{};
    };
    // Fills a full raw frame from EyeGenerator, with a pose from RandomPose, both seeded by the
    // same identity, so each identity gives a fixed frame.
    auto makeWork = [](uint64_t identity) {
        Work w;
        w.raw.resize(static_cast<size_t>(kRawW) * kRawH);
        eyegen::EyeGenerator(identity).RenderRawFrame(eyegen::RandomPose(identity), 0.8, 0,
                                                      w.raw.data());
        return w;
    };
    // The full pipeline, processing, BMP and eye info, with each step overwriting the Work's
    // outputs.
    auto run = [](Work& w) {
        w.image.assign(static_cast<size_t>(kW) * kH, 0);
        w.bmp.assign(w.image.size() + IPL_BMP_HEADER_LENGTH, 0xFF);
        ASSERT_EQ(Process(w.raw, w.image), IPL_SUCCESS);
        ASSERT_EQ(iplConvertRawToBmp(w.image.data(), w.bmp.data(), kH, kW, 2), IPL_SUCCESS);
        ASSERT_EQ(iplIRISGetEyeInfo(w.image.data(), kW, kH, 500, 4, 1, &w.info), IPL_SUCCESS);
    };
    Work left = makeWork(1), right = makeWork(2);
    run(left);
    run(right);
    // Copies taken after the sequential runs are the reference that every concurrent round must
    // match byte for byte.
    const Work leftAlone = left, rightAlone = right;
    for (int round = 0; round < 5; ++round) {
        std::thread a([&] { run(left); });
        std::thread b([&] { run(right); });
        a.join();
        b.join();
        EXPECT_EQ(left.bmp, leftAlone.bmp);
        EXPECT_EQ(right.bmp, rightAlone.bmp);
        EXPECT_EQ(0, std::memcmp(&left.info, &leftAlone.info, sizeof(IplEyeInfo)));
        EXPECT_EQ(0, std::memcmp(&right.info, &rightAlone.info, sizeof(IplEyeInfo)));
    }
    // A positive quality shows the generated eyes were found, so the comparisons were not between
    // two empty answers.
    EXPECT_GT(left.info.quality, 0);
    EXPECT_GT(right.info.quality, 0);
}

}  // namespace
