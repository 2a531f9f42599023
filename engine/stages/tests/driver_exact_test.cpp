// The stage chain of an extraction against the stages' plain models chained as the driver's
// description orders them: the segmentation record, the plain iris code, the eye info (glint
// reference point, sharpness angle, diameters, quality byte) and the result, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "EncoderModel.h"
#include "EyeGen.h"
#include "MeasuresModel.h"
#include "extraction.h"

namespace voq3 {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kW = eyegen::kImageWidth;
constexpr int32_t kH = eyegen::kImageHeight;

// 8-bit direction of (dx, dy), 64 = +y, from the first-octant arctangent table.
int32_t VectorAngle(int32_t dx, int32_t dy) {
    // Indexed by 96 times the smaller over the larger of |dx| and |dy|, so the index runs from 0
    // to 96 and uses all 97 entries.
    static const int32_t T[97] = {
        0,  1,  1,  2,  2,  3,  3,  3,  4,  4,  5,  5,  6,  6,  6,  7,  7,  8,  8,  8,
        9,  9,  10, 10, 10, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 15, 15, 15, 16, 16,
        16, 17, 17, 18, 18, 18, 19, 19, 19, 20, 20, 20, 21, 21, 21, 22, 22, 22, 22, 23,
        23, 23, 24, 24, 24, 25, 25, 25, 25, 26, 26, 26, 27, 27, 27, 27, 28, 28, 28, 28,
        29, 29, 29, 29, 30, 30, 30, 30, 31, 31, 31, 31, 31, 32, 32, 32, 32};
    const int32_t ax = std::abs(dx), ay = std::abs(dy), m = std::max(ax, ay);
    // A zero vector returns 0 instead of dividing by m = 0.
    if (m == 0) return 0;
    int32_t v = T[std::min(ax, ay) * 96 / m];
    if (ax < ay) v = 64 - v;
    if (dx < 0) v = 128 - v;
    // Negating for dy < 0 and folding into 0..255 lets (0, -5) go 64, then -64, then 192.
    if (dy < 0) v = -v;
    return ((v % 256) + 256) % 256;
}

struct Outcome {
    int32_t rc = 0;
    uint32_t qualityWord = 0;
    model::Circles circles{};
    model::Lids lids{};
    // Starts as 1408 zeros, so a chain that stops before encoding expects the driver's zero-filled
    // buffer unchanged in those bytes.
    std::vector<uint8_t> code = std::vector<uint8_t>(1408, 0);
    voq3_eye_info info{};
};

// Runs the model stages in the driver's order and returns at the first negative result with
// whatever Outcome holds by then.
Outcome ModelChain(const Bytes& image, bool fine) {
    Outcome o;
    o.circles = model::LocatePupilAndIris(image, kW, kH, fine);
    const model::Circles& c = o.circles;
    if ((o.rc = c.rc) < 0) return o;
    if ((o.rc = model::LocateEyelids(image, kW, kH, fine, c.pupilX, c.pupilY, c.pupilRadius,
                                     c.irisRadius, o.lids)) < 0)
        return o;
    // o.rc is handed to QualityWord and checked again right after; a negative value ends the chain
    // before glint, sharpness and encoding.
    o.qualityWord = model::QualityWord(image, kW, kH, c.pupilX, c.pupilY, c.pupilRadius, c.irisX,
                                       c.irisY, c.irisRadius, o.lids, o.rc);
    if (o.rc < 0) return o;
    const model::Glint glint = model::FindGlint(image, kW, kH);
    // A glint counts only with both coordinates non-negative and strength above 2500; then its
    // coordinates times 4 are the reference, otherwise (-1, -1).
    const bool used = glint.x >= 0 && glint.y >= 0 && glint.strength > 2500;
    const int32_t refX = used ? 4 * glint.x : -1, refY = used ? 4 * glint.y : -1;
    const int32_t angle = VectorAngle(c.pupilX - refX, c.pupilY - refY);
    // Sharpness is stored before encoding, so a failed encoding leaves it as the only eye info.
    o.info.sharpness = model::Sharpness(image, kW, kH, c.pupilX, c.pupilY, c.pupilRadius, angle);
    if ((o.rc = model::NormaliseAndEncode(image, kW, kH, c, o.lids, o.code)) < 0) return o;
    // Filled only after encoding succeeded; diameters are twice the radii and quality is the
    // word's top byte, so 0xA7123456 gives 0xA7.
    o.info.irisX = c.irisX;
    o.info.irisY = c.irisY;
    o.info.irisDiameter = 2 * c.irisRadius;
    o.info.pupilX = c.pupilX;
    o.info.pupilY = c.pupilY;
    o.info.pupilDiameter = 2 * c.pupilRadius;
    o.info.quality = int32_t(o.qualityWord >> 24);
    // Verification's result replaces the encoder's, so a full chain ends with VerifyPupilRegion's
    // value.
    o.rc = model::VerifyPupilRegion(image, kW, kH, c.pupilX, c.pupilY, c.irisRadius);
    return o;
}

TEST(DriverExact, StageChainOfSyntheticEyes) {
    // 0xF00000 bytes in 8-byte words, enough for fine mode; coarse runs tell the driver only
    // 0x800000.
    std::vector<uint64_t> workingSet(0xF00000 / 8);
    int32_t withCode = 0;
    for (uint64_t seed : {3, 8, 14}) {
        eyegen::Pose pose = eyegen::RandomPose(seed * 17 + 1);
        pose.reflections.push_back({-pose.pupilRadius - 20, 6, 5});
        const Bytes image = eyegen::EyeGenerator(seed).RenderImage(pose);
        for (bool fine : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << (fine ? " fine" : " coarse"));
            const Outcome want = ModelChain(image, fine);
            std::vector<uint8_t> code(kCodeBufferSize, 0);
            voq3_eye_info info{};
            segmentation_record record{};
            const int32_t rc =
                run_extraction_stages(real_stages(), image.data(), kW, kH, code.data(), &info,
                                      workingSet.data(), fine ? 0xF00000 : 0x800000, fine, &record);
            ASSERT_EQ(rc, want.rc);
            const model::Circles& c = want.circles;
            EXPECT_EQ(record.circle.pupilX, c.pupilX);
            EXPECT_EQ(record.circle.pupilY, c.pupilY);
            EXPECT_EQ(record.circle.pupilRadius, c.pupilRadius);
            EXPECT_EQ(record.circle.irisRadius, c.irisRadius);
            EXPECT_EQ(record.eyelids.upper.constant, want.lids.upper.c0);
            EXPECT_EQ(record.eyelids.lower.quadratic, want.lids.lower.c2);
            EXPECT_EQ(record.qualityWord, want.qualityWord);
            EXPECT_EQ(std::vector<uint8_t>(code.begin(), code.begin() + 1408), want.code);
            EXPECT_EQ(info.irisX, want.info.irisX);
            EXPECT_EQ(info.irisY, want.info.irisY);
            EXPECT_EQ(info.irisDiameter, want.info.irisDiameter);
            EXPECT_EQ(info.pupilX, want.info.pupilX);
            EXPECT_EQ(info.pupilY, want.info.pupilY);
            EXPECT_EQ(info.pupilDiameter, want.info.pupilDiameter);
            EXPECT_EQ(info.quality, want.info.quality);
            EXPECT_EQ(info.sharpness, want.info.sharpness);
            // Three seeds in two modes make six runs; at least four must end with 0.
            withCode += rc == 0;
        }
    }
    EXPECT_GE(withCode, 4);
}

}  // namespace
}  // namespace voq3
