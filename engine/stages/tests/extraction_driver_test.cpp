// The extraction driver with scripted stages: which stages run, how their results combine into the
// result word, what the eye info holds after each kind of failure, the stored code, the working
// set and the images.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "EngineTesting.h"
#include "EyeGen.h"
#include "EyeImages.h"
#include "compare.h"
#include "extraction.h"
#include "features_blob.h"
#include "keys.h"

namespace {

using namespace voq3;

// FeatureDataIsZero reads kProtectedCodeSize bytes from this offset to tell whether the blob
// carries a code.
constexpr size_t kFeatureDataOffset = 84;  // header 8 + the message's 76 bytes before the data

// What each scripted stage answers and what the driver handed it.
struct Script {
    // Each stage's return value; every default is a success, the encoder's being 1408, the code
    // length.
    int32_t circleResult = 0;
    int32_t eyelidResult = 0;
    int32_t qualityResult = 0;
    int32_t glintResult = 0;
    int32_t sharpnessResult = 0;
    int32_t encodeResult = 1408;
    int32_t verifyResult = 0;

    // Pupil at (61, 52) with radius 20 and iris at (63, 50) with radius 45; the success test
    // renders its expected images from the iris circle.
    circle_record circle{61, 52, 20, 63, 50, 45};
    eyelid_record eyelids{{1, 20 * 32, 0, 0}, {1, 90 * 32, 0, 0}};
    // Its top byte, 0xA7, is what the eye info's quality must show after a full run.
    uint32_t qualityWord = 0xA7123456;
    // Coordinates (10, 20) with strength 3000, above 2500, so the driver uses this glint and its
    // reference becomes 4 times that, (40, 80).
    glint_record glint{10, 20, 1, 3000};
    int32_t sharpness = 77;
    // The plain code the encoder writes; SetUp fills it at random and the stored blob must read
    // back to it.
    voq3::testing::PlainCode code{};

    // One letter per stage call, in call order, compared with strings such as "CEQGSNV".
    std::string calls;
    bool fineMode = false;
    // Stays -1 unless the sharpness stage is reached.
    int32_t angle = -1;
    // The caller's buffer and the size handed to the driver; Scribble checks each allocation lies
    // inside that required part.
    void* workingSet = nullptr;
    size_t required = 0;
};
// Shared by the fixture and the fake stages, which reach it directly as plain functions; every
// test resets it before running.
Script script;

// A fresh script that keeps the test's code.
void ResetScript() {
    // Keeps the random code from SetUp, so each case in a loop starts from the default results and
    // records but the same code.
    Script fresh;
    fresh.code = script.code;
    script = fresh;
}

// Every stage leaves something in the arena, so a wipe that misses the working set shows.
void Scribble(stage_context* context, size_t size) {
    // Fills each stage's block with 0xCD, so ExpectWorkingSetHandedBack finds nonzero words if the
    // driver does not clear the working set afterwards.
    auto* p = static_cast<uint8_t*>(arena_alloc(context->arena, size));
    ASSERT_NE(p, nullptr);
    const auto* ws = static_cast<uint8_t*>(script.workingSet);
    EXPECT_TRUE(p >= ws && p + size <= ws + script.required) << "arena outside the working set";
    std::memset(p, 0xCD, size);
}

int32_t FakeCircle(stage_context* context, const uint8_t*, int32_t, int32_t, bool fineMode,
                   circle_record* circle) {
    script.calls += 'C';
    script.fineMode = fineMode;
    // The driver must hand the circle record in zeroed.
    const circle_record zero{};
    EXPECT_EQ(std::memcmp(circle, &zero, sizeof zero), 0);
    // The arena covers the required size only, even when the caller's buffer is larger.
    EXPECT_EQ(arena_alloc(context->arena, script.required - 1000), nullptr);
    Scribble(context, script.required / 2);
    // On failure the record stays zero, which is why a no-pupil case's images come from a zero
    // circle.
    if (script.circleResult >= 0) *circle = script.circle;
    return script.circleResult;
}

int32_t FakeEyelids(stage_context* context, const uint8_t*, int32_t, int32_t, bool fineMode,
                    int32_t pupilX, int32_t pupilY, int32_t pupilRadius, int32_t irisRadius,
                    eyelid_record* eyelids) {
    script.calls += 'E';
    EXPECT_EQ(fineMode, script.fineMode);
    EXPECT_EQ(pupilX, script.circle.pupilX);
    EXPECT_EQ(pupilY, script.circle.pupilY);
    EXPECT_EQ(pupilRadius, script.circle.pupilRadius);
    EXPECT_EQ(irisRadius, script.circle.irisRadius);
    Scribble(context, 4096);
    if (script.eyelidResult >= 0) *eyelids = script.eyelids;
    return script.eyelidResult;
}

// Takes no stage context, so it cannot allocate; it checks that the segmentation record already
// holds the circle and eyelids.
int32_t FakeQuality(const uint8_t*, int32_t, int32_t, segmentation_record* segmentation) {
    script.calls += 'Q';
    EXPECT_EQ(segmentation->circle.irisRadius, script.circle.irisRadius);
    EXPECT_EQ(segmentation->eyelids.lower.constant, script.eyelids.lower.constant);
    if (script.qualityResult >= 0) segmentation->qualityWord = script.qualityWord;
    return script.qualityResult;
}

int32_t FakeGlint(stage_context* context, const uint8_t*, int32_t width, int32_t, int32_t stride,
                  glint_record* glint) {
    script.calls += 'G';
    EXPECT_EQ(stride, width);
    // The driver presets the glint record to -1, -1, -1 and 0 before this stage runs.
    EXPECT_TRUE(glint->x == -1 && glint->y == -1 && glint->step == -1 && glint->strength == 0);
    Scribble(context, 4096);
    if (script.glintResult >= 0) *glint = script.glint;
    return script.glintResult;
}

int32_t FakeSharpness(stage_context*, const uint8_t*, int32_t, int32_t, int32_t pupilX,
                      int32_t pupilY, int32_t pupilRadius, int32_t angle, int32_t* sharpness,
                      int32_t stripStride, int32_t profileLength) {
    script.calls += 'S';
    EXPECT_EQ(pupilX, script.circle.pupilX);
    EXPECT_EQ(pupilY, script.circle.pupilY);
    EXPECT_EQ(pupilRadius, script.circle.pupilRadius);
    // The driver always passes a strip stride of 192 and a profile length of 32.
    EXPECT_EQ(stripStride, 192);
    EXPECT_EQ(profileLength, 32);
    // Records the angle the driver derived from the glint reference point, checked by
    // GlintReferencePointForTheSharpnessAngle.
    script.angle = angle;
    *sharpness = script.sharpness;  // written even when the stage reports a failure
    return script.sharpnessResult;
}

int32_t FakeEncode(stage_context* context, const uint8_t*, int32_t, int32_t,
                   const segmentation_record* segmentation, uint8_t* codeBuffer) {
    script.calls += 'N';
    // The quality word reaches the encoder through the segmentation record, written there by the
    // quality stage.
    EXPECT_EQ(segmentation->qualityWord, script.qualityWord);
    Scribble(context, 4096);
    // The whole buffer is the stage's, plain code included, even when it fails afterwards.
    std::memcpy(codeBuffer, script.code.data(), kPlainCodeSize);
    // Bytes past the plain code are set to 0xEE, so nothing of the buffer's earlier content
    // survives there.
    std::memset(codeBuffer + kPlainCodeSize, 0xEE, kCodeBufferSize - kPlainCodeSize);
    return script.encodeResult;
}

int32_t FakeVerify(stage_context*, const uint8_t*, int32_t, int32_t, int32_t pupilX, int32_t pupilY,
                   int32_t irisRadius) {
    script.calls += 'V';
    EXPECT_EQ(pupilX, script.circle.pupilX);
    EXPECT_EQ(pupilY, script.circle.pupilY);
    EXPECT_EQ(irisRadius, script.circle.irisRadius);
    return script.verifyResult;
}

// Initialised by position in the table's field order: circle, eyelids, quality, glint, sharpness,
// encode, verify, matching the letters C, E, Q, G, S, N, V.
constexpr stage_table kFakes{FakeCircle,    FakeEyelids, FakeQuality, FakeGlint,
                             FakeSharpness, FakeEncode,  FakeVerify};

// Zero: every field cleared; SharpnessOnly: only the sharpness, as after an encoding failure;
// Full: every field from the circle, quality word and sharpness.
enum class EyeInfoState { Zero, SharpnessOnly, Full };

class ExtractionDriver : public ::testing::Test {
protected:
    static constexpr int32_t iw = 160, ih = 120, ow = 80, oh = 60;
    std::vector<uint8_t> image = std::vector<uint8_t>(iw * ih);
    std::vector<uint64_t> workingSet;
    uint8_t features[2048];
    size_t featuresLength = 0;
    // Filled with 0x5A before each run, so zeros read back were written by the driver.
    voq3_eye_info eyeInfo;
    // 0x77 marks pixels the driver never wrote.
    std::vector<uint8_t> crop = std::vector<uint8_t>(ow * oh, 0x77);
    std::vector<uint8_t> masked = std::vector<uint8_t>(ow * oh, 0x77);
    voq3_images images{ow, oh, crop.data(), masked.data()};

    void SetUp() override {
        // The keys are needed to read the blob back and to check a stored code.
        ASSERT_NE(engine_keys(), nullptr) << "run with VDM_KEY_FILE set";
        std::mt19937 rng(11);
        for (auto& p : image) p = static_cast<uint8_t>(rng());
        script = Script{};
        script.code = voq3::testing::RandomCode(rng, 0.8);
    }

    // The caller's working set: `extra` bytes beyond the required size, all set to a pattern.
    int32_t Run(bool wantEyeInfo, bool fineMode = false, size_t extra = 64) {
        script.required = fineMode ? kFineWorkingSet : kCoarseWorkingSet;
        // Every word, including those beyond the required size, starts as 0x1111111111111111,
        // while only script.required is passed as the working set's size.
        workingSet.assign((script.required + extra) / 8, 0x1111111111111111);
        script.workingSet = workingSet.data();
        std::memset(&eyeInfo, 0x5A, sizeof eyeInfo);
        std::memset(features, 0xEE, sizeof features);
        featuresLength = 0;
        // A null eye info when it is not wanted; kFakes stands in for the stage table.
        return run_extraction(image.data(), iw, ih, features, &featuresLength,
                              wantEyeInfo ? &eyeInfo : nullptr, workingSet.data(), script.required,
                              fineMode, &images, kFakes);
    }

    bool FeatureDataIsZero() const {
        return std::all_of(features + kFeatureDataOffset,
                           features + kFeatureDataOffset + kProtectedCodeSize,
                           [](uint8_t b) { return b == 0; });
    }

    // Full expects diameters 90 and 40, twice the scripted radii, and quality 0xA7; both non-zero
    // states expect the scripted sharpness of 77.
    void ExpectEyeInfo(EyeInfoState state) const {
        const bool full = state == EyeInfoState::Full;
        const circle_record& c = script.circle;
        EXPECT_EQ(eyeInfo.irisX, full ? c.irisX : 0);
        EXPECT_EQ(eyeInfo.irisY, full ? c.irisY : 0);
        EXPECT_EQ(eyeInfo.irisDiameter, full ? 2 * c.irisRadius : 0);
        EXPECT_EQ(eyeInfo.pupilX, full ? c.pupilX : 0);
        EXPECT_EQ(eyeInfo.pupilY, full ? c.pupilY : 0);
        EXPECT_EQ(eyeInfo.pupilDiameter, full ? 2 * c.pupilRadius : 0);
        EXPECT_EQ(eyeInfo.quality, full ? 0xA7 : 0);
        EXPECT_EQ(eyeInfo.sharpness, state == EyeInfoState::Zero ? 0 : script.sharpness);
    }

    void ExpectWorkingSetHandedBack(size_t extra) const {
        // The first required / 8 words must all be zero and every word beyond must keep the fill
        // pattern; with extra 64 that is eight words.
        const size_t words = script.required / 8;
        EXPECT_EQ(std::count(workingSet.begin(), workingSet.begin() + words, 0u),
                  static_cast<ptrdiff_t>(words));
        EXPECT_EQ(std::count(workingSet.begin() + words, workingSet.end(), 0x1111111111111111u),
                  static_cast<ptrdiff_t>(extra / 8));
    }
};

TEST_F(ExtractionDriver, SuccessStoresTheProtectedCodeFillsTheEyeInfoAndRendersBothImages) {
    ASSERT_EQ(Run(true), VOQ3_OK);
    // All seven stages run once each, in table order.
    EXPECT_EQ(script.calls, "CEQGSNV");
    ASSERT_EQ(featuresLength, 1524u);
    // The blob is 1524 bytes and its bytes 4 to 7 must match a fixed four-byte pattern.
    EXPECT_EQ(std::memcmp(features + 4, "\x00\x00\x03\x01", 4), 0);
    ExpectEyeInfo(EyeInfoState::Full);

    // The stored code is the stage's plain code, protected: it reads back to exactly that code.
    DeserializedFeatures object;
    ASSERT_EQ(read_features_blob(engine_keys(), features, featuresLength, &object), VOQ3_OK);
    EXPECT_TRUE(voq3::testing::Unmask(object) == script.code);
    // The first 128 stored bytes must differ from the plain code, so it is not stored as a plain
    // copy.
    EXPECT_NE(std::memcmp(features + kFeatureDataOffset, script.code.data(), 128), 0)
        << "the code is stored enciphered";

    std::vector<uint8_t> expected(ow * oh);
    // Both images are checked against renders from the iris circle (63, 50, 45) and the scripted
    // eyelids.
    crop_eye_image(image.data(), iw, ih, 63, 50, 45, expected.data(), ow, oh);
    EXPECT_EQ(crop, expected);
    render_masked_eye_image_with_own_arena(image.data(), iw, ih, 63, 50, 45, script.eyelids,
                                           expected.data(), ow, oh);
    EXPECT_EQ(masked, expected);
}

TEST_F(ExtractionDriver, StageOutcomesCombineIntoTheResultWordAndTheEyeInfo) {
    constexpr int32_t OOM = VOQ3_E_OUT_OF_MEMORY;
    struct Case {
        const char* name;
        // Points at the Script field that receives this case's code; every other result keeps its
        // default success.
        int32_t Script::*stage;
        int32_t code;
        bool wantEyeInfo;
        int32_t expected;
        const char* calls;
        EyeInfoState eyeInfo;
    };
    // Across the rows: -100 gives VOQ3_E_OUT_OF_MEMORY and any other negative circle, eyelid,
    // quality or encoding result gives 1; glint and sharpness failures still give VOQ3_OK;
    // verification's out-of-memory code passes through, its other failures give 1; without eye
    // info the glint and sharpness stages are skipped.
    const Case cases[] = {
        {"no pupil", &Script::circleResult, -1, true, 1, "C", EyeInfoState::Zero},
        {"circle out of arena", &Script::circleResult, -100, true, OOM, "C", EyeInfoState::Zero},
        {"no eyelids", &Script::eyelidResult, -7, true, 1, "CE", EyeInfoState::Zero},
        {"eyelids out of arena", &Script::eyelidResult, -100, true, OOM, "CE", EyeInfoState::Zero},
        {"no quality", &Script::qualityResult, -98, true, 1, "CEQ", EyeInfoState::Zero},
        {"quality out of arena", &Script::qualityResult, -100, true, OOM, "CEQ",
         EyeInfoState::Zero},
        {"glint failure is not fatal", &Script::glintResult, -101, true, VOQ3_OK, "CEQGSNV",
         EyeInfoState::Full},
        {"sharpness failure is not looked at", &Script::sharpnessResult, -101, true, VOQ3_OK,
         "CEQGSNV", EyeInfoState::Full},
        {"no code", &Script::encodeResult, -1, true, 1, "CEQGSN", EyeInfoState::SharpnessOnly},
        {"encoding out of arena", &Script::encodeResult, -100, true, OOM, "CEQGSN",
         EyeInfoState::SharpnessOnly},
        {"only the verification fails", &Script::verifyResult, -54, true, 1, "CEQGSNV",
         EyeInfoState::Full},
        {"verification out of memory", &Script::verifyResult, OOM, true, OOM, "CEQGSNV",
         EyeInfoState::Full},
        {"verification's missing buffer", &Script::verifyResult, VOQ3_E_INVALID_ARGUMENT, true, 1,
         "CEQGSNV", EyeInfoState::Full},
        {"no eye info: no glint, no sharpness", &Script::verifyResult, 0, false, VOQ3_OK, "CEQNV",
         EyeInfoState::Zero},
        {"no eye info, verification fails", &Script::verifyResult, -54, false, 1, "CEQNV",
         EyeInfoState::Zero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetScript();
        script.*c.stage = c.code;
        // Only the crop is refilled; the masked image keeps the previous case's pixels.
        std::fill(crop.begin(), crop.end(), 0x77);
        EXPECT_EQ(Run(c.wantEyeInfo), c.expected);
        EXPECT_EQ(script.calls, c.calls);
        // The blob is written whatever the stages found; only a full success stores a code.
        EXPECT_EQ(featuresLength, 1524u);
        // The feature data must be zero exactly when the result is not VOQ3_OK.
        EXPECT_EQ(FeatureDataIsZero(), c.expected != VOQ3_OK);
        if (c.wantEyeInfo) {
            ExpectEyeInfo(c.eyeInfo);
        }
        ExpectWorkingSetHandedBack(64);
        // Images follow the segmentation as the stages left it: a zero circle without a pupil.
        const bool noCircle = c.stage == &Script::circleResult;
        // With a zero circle every crop pixel equals image[0]; otherwise the crop's centre is the
        // image pixel at the iris centre (63, 50).
        const uint8_t centre = crop[(oh / 2) * ow + ow / 2];
        EXPECT_EQ(centre, noCircle ? image[0] : image[50 * iw + 63]);
        if (noCircle) {
            EXPECT_TRUE(
                std::all_of(crop.begin(), crop.end(), [&](uint8_t p) { return p == image[0]; }));
            // The masked image need only be uniform, so it is compared against its own first
            // pixel.
            EXPECT_TRUE(std::all_of(masked.begin(), masked.end(),
                                    [&](uint8_t p) { return p == masked[0]; }));
        }
    }
}

TEST_F(ExtractionDriver, GlintReferencePointForTheSharpnessAngle) {
    // The pupil near the origin, so that the three kinds of reference point give three angles.
    struct Case {
        const char* name;
        int32_t glintResult;
        glint_record glint;
        int32_t referenceX, referenceY;
    };
    const Case cases[] = {
        {"glint stage failed", -101, {10, 20, 1, 9000}, 0, 0},
        {"strength 2500 is ignored", 0, {10, 20, 1, 2500}, -1, -1},
        {"strength 2501 is used", 0, {10, 20, 1, 2501}, 40, 80},
        {"no glint column", 0, {-1, 20, 1, 9000}, -1, -1},
        {"no glint row", 0, {10, -1, 1, 9000}, -1, -1},
    };
    // These checks make the three expected angles distinct, so a case passes only with the right
    // reference point.
    ASSERT_NE(vector_angle(2, 1), vector_angle(3, 2));
    ASSERT_NE(vector_angle(3, 2), vector_angle(2 - 40, 1 - 80));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetScript();
        script.circle.pupilX = 2;
        script.circle.pupilY = 1;
        script.glintResult = c.glintResult;
        script.glint = c.glint;
        // Every case still succeeds: no glint outcome changes the result.
        EXPECT_EQ(Run(true), VOQ3_OK);
        EXPECT_EQ(script.angle, vector_angle(2 - c.referenceX, 1 - c.referenceY));
    }
}

TEST_F(ExtractionDriver, OnlyTheRequiredWorkingSetIsUsedAndItIsHandedBackZeroed) {
    // 4 MiB beyond the required size: the arena must not reach into them (the circle stage checks
    // that a near-N request fails) and they keep the caller's bytes.
    for (bool fine : {false, true}) {
        for (int32_t circleResult : {0, -1}) {
            SCOPED_TRACE(std::string(fine ? "fine" : "coarse") +
                         (circleResult ? ", no pupil" : ""));
            ResetScript();
            script.circleResult = circleResult;
            // 4 << 20 extra bytes; their 524288 words must keep the pattern whether or not the
            // circle stage finds a pupil.
            Run(true, fine, 4 << 20);
            // The fine flag must reach the circle stage unchanged.
            EXPECT_EQ(script.fineMode, fine);
            ExpectWorkingSetHandedBack(4 << 20);
        }
    }
}

// The real stages on synthetic eyes: the whole chain finds the eye and stores a code that
// matches another capture of the same eye.
class SyntheticEyeExtraction : public ::testing::Test {
protected:
    // Sized for coarse mode, which Extract always uses.
    std::vector<uint64_t> workingSet = std::vector<uint64_t>(kCoarseWorkingSet / 8);
    std::vector<uint8_t> crop = std::vector<uint8_t>(320 * 240);
    std::vector<uint8_t> masked = std::vector<uint8_t>(320 * 240);

    int32_t Extract(const eyegen::EyeGenerator& eye, const eyegen::Pose& pose,
                    DeserializedFeatures* object, voq3_eye_info* eyeInfo) {
        const auto image = eye.RenderImage(pose);
        uint8_t features[2048];
        size_t length = 0;
        const voq3_images images{320, 240, crop.data(), masked.data()};
        // No stage table is passed, so the real stages run on a 640 by 480 render with 320 by 240
        // output images.
        const int32_t result = run_extraction(image.data(), 640, 480, features, &length, eyeInfo,
                                              workingSet.data(), kCoarseWorkingSet, false, &images);
        // The blob must parse whatever the result.
        EXPECT_EQ(read_features_blob(engine_keys(), features, length, object), VOQ3_OK);
        return result;
    }
};

TEST_F(SyntheticEyeExtraction, FindsTheEyeAndMatchesAnotherCaptureOfIt) {
    ASSERT_NE(engine_keys(), nullptr) << "run with VDM_KEY_FILE set";
    const eyegen::EyeGenerator eye(21);
    eyegen::Pose pose;
    voq3_eye_info eyeInfo;
    DeserializedFeatures first, second, other;
    ASSERT_EQ(Extract(eye, pose, &first, &eyeInfo), VOQ3_OK);
    // The pupil centre must lie within 3 pixels of the pose, its diameter within 6, and the iris
    // diameter within 21.
    EXPECT_NEAR(eyeInfo.pupilX, pose.centreX, 3);
    EXPECT_NEAR(eyeInfo.pupilY, pose.centreY, 3);
    EXPECT_NEAR(eyeInfo.pupilDiameter, 2 * pose.pupilRadius, 6);
    EXPECT_NEAR(eyeInfo.irisDiameter, 2 * pose.irisRadius, 21);
    EXPECT_GT(eyeInfo.sharpness, 0);
    // The crop centres the iris: the pupil is in the middle, dark.
    EXPECT_LT(crop[120 * 320 + 160], 80);
    EXPECT_LT(masked[120 * 320 + 160], 80);

    // The same generator with the centre moved by (14, -9) and another detail seed renders a
    // second capture of the same eye.
    eyegen::Pose again = pose;
    again.centreX += 14;
    again.centreY -= 9;
    again.detailSeed = 2;
    voq3_eye_info ignored;
    ASSERT_EQ(Extract(eye, again, &second, &ignored), VOQ3_OK);
    ASSERT_EQ(Extract(eyegen::EyeGenerator(22), pose, &other, &ignored), VOQ3_OK);
    // A template scores 4500 against itself; the second capture must score above zero and the
    // other eye exactly zero.
    EXPECT_EQ(compare_templates(first, first), 4500);
    EXPECT_GT(compare_templates(first, second), 0) << "the same eye";
    EXPECT_EQ(compare_templates(first, other), 0) << "another eye";
}

}  // namespace
