// The synthetic eyes: what they look like, that the image library finds them where they were
// put, and that the raw frame maps onto the processed image.

#include "EyeGen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "IPL_Kaldro.h"

namespace {

using eyegen::kImageHeight;
using eyegen::kImageWidth;
using eyegen::kRawHeight;
using eyegen::kRawWidth;

// Runs a raw frame through the image library's raw processing to the processed size. A failure is
// recorded without stopping the test, and the image is returned as it stands.
std::vector<uint8_t> ProcessRaw(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> image(static_cast<size_t>(kImageWidth) * kImageHeight);
    EXPECT_EQ(iplProcessRawImage(raw.data(), image.data(), kRawWidth, kRawHeight, 3412, 2340, 204,
                                 210, kImageWidth, kImageHeight, 0, 180),
              IPL_SUCCESS);
    return image;
}

// The result starts zeroed, so a failed call leaves every field 0.
IplEyeInfo Find(const std::vector<uint8_t>& image) {
    IplEyeInfo info{};
    EXPECT_EQ(iplIRISGetEyeInfo(image.data(), kImageWidth, kImageHeight, 500, 4, 1, &info),
              IPL_SUCCESS);
    return info;
}

// Nearest pixel by rounding. Callers must keep (x, y) inside the image.
uint8_t At(const std::vector<uint8_t>& image, double x, double y) {
    return image[static_cast<size_t>(std::lround(y)) * kImageWidth + std::lround(x)];
}

// The centre must be within 2 px, the iris radius within 3 and the pupil radius within 2. The
// finder reports diameters, hence the halving, and path labels which rendering failed.
void ExpectFound(const IplEyeInfo& info, const eyegen::Pose& pose, const char* path) {
    EXPECT_GT(info.quality, 0) << path;
    EXPECT_NEAR(info.x, pose.centreX, 2.0) << path;
    EXPECT_NEAR(info.y, pose.centreY, 2.0) << path;
    EXPECT_NEAR(info.size / 2.0, pose.irisRadius, 3.0) << path;
    EXPECT_NEAR(info.pupilSize / 2.0, pose.pupilRadius, 2.0) << path;
}

// Identity 1 is drawn under two captures. Each case is checked as a processed image and as raw
// frames at gains 0.5, 0.77 and 1.01, all with frame 3.
TEST(EyeFinder, FindsTheGeneratedEyeInImagesAndRawFrames) {
    struct Case {
        uint64_t identity;
        uint64_t capture;
    };
    const Case cases[] = {{1, 1}, {1, 2}, {2, 3}, {3, 4},  {4, 5},   {5, 6},
                          {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 11}, {11, 12}};
    // One raw buffer is reused across all cases.
    std::vector<uint8_t> raw(static_cast<size_t>(kRawWidth) * kRawHeight);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "identity " << c.identity << " capture " << c.capture);
        const eyegen::EyeGenerator eye(c.identity);
        const eyegen::Pose pose = eyegen::RandomPose(c.capture);
        ExpectFound(Find(eye.RenderImage(pose)), pose, "image");
        // From the LED off to full: the dim frames are the hard ones.
        for (int level : {0, 9, 17}) {
            eye.RenderRawFrame(pose, eyegen::IrLevelGain(level), 3, raw.data());
            ExpectFound(Find(ProcessRaw(raw)), pose, level == 0 ? "raw, LED off" : "raw frame");
        }
    }
}

// With the lids closed, no eye is found and position and size read 0, while the brightness measure
// is still reported.
TEST(EyeFinder, NoEyeMeansQualityZeroWithTheMeasureStillReported) {
    const eyegen::EyeGenerator eye(5);
    eyegen::Pose closed = eyegen::RandomPose(21);
    closed.eyesClosed = true;
    const std::vector<uint8_t> shut = eye.RenderImage(closed);
    IplEyeInfo info = Find(shut);
    EXPECT_EQ(info.quality, 0);
    EXPECT_EQ(info.x, 0);
    EXPECT_EQ(info.size, 0);
    EXPECT_GT(info.measure, 50);

    // A uniform grey of 3 must give quality 0 and a measure equal to that grey.
    const std::vector<uint8_t> dark(static_cast<size_t>(kImageWidth) * kImageHeight, 3);
    info = Find(dark);
    EXPECT_EQ(info.quality, 0);
    EXPECT_EQ(info.measure, 3);
}

// Closed lids through the simulator's path (eye stream, raw frame, image library) at every
// infrared level the SDK can set: the lash line, where lashes cross, must never pass for a pupil,
// however bright the scene. These poses once gave qualities of 25 to 100.
TEST(EyeFinder, ClosedLidsShowNoEyeAtAnyInfraredLevel) {
    struct Case {
        uint64_t identity;
        uint64_t capture;
    };
    const Case cases[] = {{0x216B7, 1000008}, {0x1EF7, 1000019}, {0x216B7, 1000062}};
    std::vector<uint8_t> raw(static_cast<size_t>(kRawWidth) * kRawHeight);
    for (const Case& c : cases) {
        eyegen::Pose pose = eyegen::RandomPose(c.capture);
        pose.eyesClosed = true;
        // One stream per case, so each level's scene is rendered once. The frame index follows the
        // level, so each frame's noise differs.
        eyegen::EyeStream stream(c.identity, pose);
        for (int level = 0; level <= 17; ++level) {
            SCOPED_TRACE(testing::Message() << "capture " << c.capture << " level " << level);
            stream.Render(level, static_cast<uint64_t>(level), raw.data());
            const IplEyeInfo info = Find(ProcessRaw(raw));
            EXPECT_EQ(info.quality, 0);
            EXPECT_EQ(info.x, 0);
            EXPECT_EQ(info.size, 0);
            EXPECT_GT(info.measure, 0);
        }
    }
}

// Blur 2.5 is the top of RandomPose's range and the point where the iris samples only the smooth
// grid.
TEST(EyeFinder, BlurLowersTheQuality) {
    const eyegen::EyeGenerator eye(8);
    eyegen::Pose pose = eyegen::RandomPose(30);
    pose.blur = 0;
    const int sharp = Find(eye.RenderImage(pose)).quality;
    pose.blur = 2.5;
    const int blurred = Find(eye.RenderImage(pose)).quality;
    EXPECT_GE(sharp, 85);
    EXPECT_LT(blurred, sharp - 20);
    EXPECT_GT(blurred, 0);
}

TEST(EyeGen, LooksLikeAnInfraredEye) {
    for (uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        const eyegen::EyeGenerator eye(seed);
        eyegen::Pose pose = eyegen::RandomPose(seed + 100);
        // Reflections are cleared so no highlight lands among the pupil samples.
        pose.reflections.clear();
        const std::vector<uint8_t> image = eye.RenderImage(pose);
        // Pupil: dark, within 5..40 with its noise.
        int pupilMin = 255, pupilMax = 0;
        // Rings every 0.3 rad and every 3 px, stopping 3 px short of the pupil edge to stay clear
        // of its soft boundary.
        for (double a = 0; a < 6.28; a += 0.3) {
            for (double r = 0; r < pose.pupilRadius - 3; r += 3) {
                const int v =
                    At(image, pose.centreX + r * std::cos(a), pose.centreY + r * std::sin(a));
                pupilMin = std::min(pupilMin, v);
                pupilMax = std::max(pupilMax, v);
            }
        }
        EXPECT_GE(pupilMin, 5);
        EXPECT_LE(pupilMax, 40);
        // Iris on the horizontal: clearly brighter than the pupil, and textured.
        double sum = 0, sum2 = 0;
        int n = 0;
        // Six angles within 0.3 rad of the horizontal, 5 px clear of the pupil and the limbus,
        // where the lids do not reach.
        for (double r = pose.pupilRadius + 5; r < pose.irisRadius - 5; r += 1) {
            for (double a : {-0.3, 0.0, 0.3, std::numbers::pi - 0.3, std::numbers::pi,
                             std::numbers::pi + 0.3}) {
                const double v =
                    At(image, pose.centreX + r * std::cos(a), pose.centreY + r * std::sin(a));
                sum += v;
                sum2 += v * v;
                ++n;
            }
        }
        const double irisMean = sum / n;
        // Population standard deviation from the running sums.
        const double irisSpread = std::sqrt(sum2 / n - irisMean * irisMean);
        EXPECT_GT(irisMean, pupilMax + 20);
        EXPECT_GT(irisSpread, 5.0) << "a flat disc is no iris";
        // The lids lie where the pose says: skin just outside them, no iris just inside.
        for (double x : {pose.centreX - 60, pose.centreX, pose.centreX + 60}) {
            // 6 px beyond each lid curve, at three columns, must be skin, which is brighter than
            // the iris.
            EXPECT_GT(At(image, x, eyegen::UpperLidY(pose, x) - 6), irisMean + 10) << x;
            EXPECT_GT(At(image, x, eyegen::LowerLidY(pose, x) + 6), irisMean + 10) << x;
        }
        // Skin well away from the eye is brighter than the iris.
        EXPECT_GT(At(image, 20, 20), irisMean + 10);
        EXPECT_GT(At(image, 620, 460), irisMean + 10);
    }
}

// Samples the iris band on the normalised grid (rho, angle from the texture's zero).
std::vector<double> IrisBand(const std::vector<uint8_t>& image, const eyegen::Pose& pose) {
    std::vector<double> band;
    // Rho steps of 0.1 keep the samples well inside the pupil and limbus edges.
    for (double rho = 0.15; rho < 0.85; rho += 0.1) {
        // Sides only, where no lid or lash reaches.
        for (double deg = -40; deg <= 40; deg += 1) {
            for (double side : {0.0, 180.0}) {
                // Adding the rotation back puts each sample at the same texture angle whatever the
                // pose.
                const double a = (deg + side) * std::numbers::pi / 180 + pose.rotation;
                // Same rho mapping as Render. RandomPose's pupil never exceeds 0.48 of the iris,
                // so Render's clamp does not change it.
                const double r = pose.pupilRadius + rho * (pose.irisRadius - pose.pupilRadius);
                band.push_back(
                    At(image, pose.centreX + r * std::cos(a), pose.centreY + r * std::sin(a)));
            }
        }
    }
    return band;
}

// Pearson correlation. a and b must be the same length.
double Correlation(const std::vector<double>& a, const std::vector<double>& b) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= a.size();
    mb /= b.size();
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

// Sampling in texture coordinates lines up one identity's iris across poses, while a different
// identity should be close to uncorrelated.
TEST(EyeGen, IdentityKeepsItsIrisAcrossCapturesAndOthersDiffer) {
    eyegen::Pose first = eyegen::RandomPose(40);
    eyegen::Pose second = eyegen::RandomPose(41);  // elsewhere, other pupil, other rotation
    for (eyegen::Pose* p : {&first, &second}) {
        p->blur = 0.3;
        p->reflections.clear();
    }
    // The pupils must differ by more than 2 px, so the rho mapping is actually exercised.
    ASSERT_GT(std::abs(first.pupilRadius - second.pupilRadius), 2.0);
    const eyegen::EyeGenerator a(100), b(200);
    const auto a1 = IrisBand(a.RenderImage(first), first);
    const auto a2 = IrisBand(a.RenderImage(second), second);
    const auto b2 = IrisBand(b.RenderImage(second), second);
    EXPECT_GT(Correlation(a1, a2), 0.75);
    EXPECT_LT(std::abs(Correlation(a1, b2)), 0.3);
}

// Two generators with the same seed give identical images. Raw frames repeat for the same frame
// index and change with a different one, through the noise alone.
TEST(EyeGen, RenderingIsDeterministicAndNoiseVariesPerFrame) {
    const eyegen::EyeGenerator eye(12);
    const eyegen::Pose pose = eyegen::RandomPose(13);
    EXPECT_EQ(eye.RenderImage(pose), eyegen::EyeGenerator(12).RenderImage(pose));
    std::vector<uint8_t> f1(static_cast<size_t>(kRawWidth) * kRawHeight), f2(f1.size()),
        f3(f1.size());
    eye.RenderRawFrame(pose, 0.8, 1, f1.data());
    eye.RenderRawFrame(pose, 0.8, 1, f2.data());
    eye.RenderRawFrame(pose, 0.8, 2, f3.data());
    EXPECT_EQ(f1, f2);
    EXPECT_NE(f1, f3);
}

TEST(EyeGen, RawFrameThroughTheImageLibraryIsTheImage) {
    const eyegen::EyeGenerator eye(21);
    eyegen::Pose pose = eyegen::RandomPose(22);
    // Noise and reflections are removed so only resampling differences remain. The mean absolute
    // difference must stay under 1.5 greys.
    pose.noise = 0;
    pose.reflections.clear();
    const std::vector<uint8_t> image = eye.RenderImage(pose);
    std::vector<uint8_t> raw(static_cast<size_t>(kRawWidth) * kRawHeight);
    eye.RenderRawFrame(pose, 1.0, 0, raw.data());
    const std::vector<uint8_t> processed = ProcessRaw(raw);
    double diff = 0;
    int worst = 0;
    for (size_t i = 0; i < image.size(); ++i) {
        const int d = std::abs(image[i] - processed[i]);
        diff += d;
        worst = std::max(worst, d);
    }
    EXPECT_LT(diff / image.size(), 1.5);

    // A feature placed at processed (x, y) appears there: the pupil centre is the darkest spot.
    IplRawMapping map{};
    ASSERT_EQ(iplGetRawMapping(kRawWidth, kRawHeight, kImageWidth, kImageHeight, &map),
              IPL_SUCCESS);
    // Same mapping as Placement::ToPixelX, here with cropHeight for the vertical.
    const double rawX = map.cropX + (pose.centreX + 0.5) * map.cropWidth / kImageWidth - 0.5;
    const double rawY = map.cropY + (pose.centreY + 0.5) * map.cropHeight / kImageHeight - 0.5;
    EXPECT_LE(raw[static_cast<size_t>(std::lround(rawY)) * kRawWidth + std::lround(rawX)], 40);
}

TEST(EyeGen, BrightnessFollowsTheInfraredLevelAndStaysAcceptable) {
    const eyegen::EyeGenerator eye(31);
    std::vector<uint8_t> raw(static_cast<size_t>(kRawWidth) * kRawHeight);
    for (uint64_t capture : {50u, 51u, 52u}) {
        const eyegen::Pose pose = eyegen::RandomPose(capture);
        // Starts at -1 so the first level passes the rising check.
        int previous = -1;
        for (int level : {0, 2, 5, 9, 13, 17}) {
            eye.RenderRawFrame(pose, eyegen::IrLevelGain(level), 0, raw.data());
            const int measure = Find(ProcessRaw(raw)).measure;
            EXPECT_GT(measure, previous) << "level " << level;
            // The SDK accepts frames up to 115 and would switch the LED off above 100.
            EXPECT_LE(measure, 115) << "level " << level;
            EXPECT_GE(measure, 30) << "level " << level;
            previous = measure;
        }
    }
}

// Two frames at one level share a cached scene and differ only by noise, averaging under twice the
// pose noise. A higher level must brighten the measure by more than 10.
TEST(EyeStream, FramesShareTheirSceneAndFollowTheLedLevel) {
    eyegen::Pose pose = eyegen::RandomPose(60);
    eyegen::EyeStream stream(61, pose);
    std::vector<uint8_t> a(static_cast<size_t>(kRawWidth) * kRawHeight), b(a.size()), c(a.size());
    stream.Render(7, 1, a.data());
    stream.Render(7, 2, b.data());
    ASSERT_NE(a, b);
    double diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff += std::abs(a[i] - b[i]);
    EXPECT_LT(diff / a.size(), 2 * pose.noise) << "frames differ by their noise only";
    const IplEyeInfo dim = Find(ProcessRaw(a));
    ExpectFound(dim, pose, "stream");

    stream.Render(15, 3, c.data());
    EXPECT_GT(Find(ProcessRaw(c)).measure, dim.measure + 10);

    // The next capture's pose moves the eye.
    eyegen::Pose moved = pose;
    moved.centreX += 40;
    // SetPose drops the cached scenes. Without it, level 15 would reuse the scene drawn at the old
    // position.
    stream.SetPose(moved);
    stream.Render(15, 4, c.data());
    ExpectFound(Find(ProcessRaw(c)), moved, "moved");
}

}  // namespace
