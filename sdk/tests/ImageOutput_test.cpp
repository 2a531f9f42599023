// Image output after a completed capture on the fake communication library: raw mirrored rows,
// the unmirrored BMP, the JP2 file as OpenJPEG reads it back, and the ISO type 3 and 7 records
// with the real engine and with a scripted one.

#include "ImageOutput.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "EyeGen.h"
#include "Jp2TestDecode.h"
#include "capture_support.h"
#include "vdmtest/Threads.h"

namespace {

using namespace capturetest;

// Every captured image is 640 by 480 bytes, and all buffer sizes below are derived from these two
// values.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;
// A BMP output is the pixel bytes plus 1078 bytes more, so it is the largest output and sets the
// size of each caller buffer.
constexpr size_t kBmpLength = kPixels + 1078;
// Fill byte that no output is expected to produce across a whole buffer, so an all-fill buffer
// means nothing was written.
constexpr uint8_t kUntouched = 0xA5;
// A negative length no successful call reports, so a length still equal to it shows the eye was
// skipped.
constexpr int32_t kUntouchedLength = -77;

// Reads four bytes as one big-endian value, first byte most significant: {0,0,1,2} gives 258. Used
// for the JP2 box length at offset 77 and the ISO record's lengths at offsets 8 and 69.
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Caller buffers, filled with a pattern so that untouched bytes and lengths show.
struct Buffers {
    // Both eye buffers start filled with kUntouched and are as long as a BMP, so every format fits
    // and any byte past the written length stays kUntouched.
    std::vector<uint8_t> left = std::vector<uint8_t>(kBmpLength, kUntouched);
    std::vector<uint8_t> right = std::vector<uint8_t>(kBmpLength, kUntouched);
    // Declared after the two vectors, so their data pointers already exist when para is built.
    // Keep each Buffers where it is made: a copy's para would still point into the original's
    // vectors.
    ImagePara para{left.data(), kUntouchedLength, right.data(), kUntouchedLength};
};

// True only when no byte of the buffer has changed from its fill.
bool Untouched(const std::vector<uint8_t>& buffer) {
    return std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == kUntouched; });
}

// A copy of the eye's best image.
std::vector<uint8_t> FinalFrame(int eye) {
    // Reads the SDK's stored best frame for the eye directly, so it is only meaningful after
    // Capture has completed for that eye.
    const PageBytes& best = quorvel::Sdk().buffers[static_cast<size_t>(eye)].finalFrame;
    return {best.begin(), best.end()};
}

// Reverses each row of the first kPixels bytes: out[y*640 + x] = image[y*640 + 639 - x], so in row
// 0 pixel 0 takes pixel 639. The input must hold at least kPixels bytes.
std::vector<uint8_t> Mirrored(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> out(kPixels);
    for (size_t y = 0; y < kHeight; ++y) {
        for (size_t x = 0; x < kWidth; ++x)
            out[y * kWidth + x] = image[y * kWidth + kWidth - 1 - x];
    }
    return out;
}

// Mean absolute difference per byte. The uint8_t values are promoted to int before subtracting, so
// 3 minus 5 counts as 2, not as a wrapped byte. b must be at least as long as a.
double MeanError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / static_cast<double>(a.size());
}

// The scripted engine: records what voq_kind7 hands it and renders flat images whose grey level
// tells which one was packed.
struct EngineScript {
    // What the scripted engine returns. Only a non-negative result paints the crop and masked
    // images; a negative one leaves them unwritten.
    int32_t result = VOQ3_NO_CODE;
    int calls = 0;
    // Copy of the first image row the engine was given, which shows whether the SDK passed the
    // mirrored or the unmirrored frame.
    std::vector<uint8_t> firstRow;
    int32_t width = 0, height = 0;
    size_t featuresSize = 0, eyeInfoSize = 0, workingSetSize = 0;
    // Records only whether the SDK passed a place for the features length, not the length itself.
    bool lengthWanted = true;
    voq3_params params{};
    int32_t imagesWidth = 0, imagesHeight = 0;
};
// One shared script for all calls. Each test resets it with EngineScript{} before a call, since
// calls counts across calls.
EngineScript& Script() {
    static EngineScript script;
    return script;
}
// Two distinct flat grey levels: the decoded record's grey tells whether type 3 packed the crop or
// type 7 the masked crop.
constexpr uint8_t kCropGrey = 40;
constexpr uint8_t kMaskedGrey = 210;

// Stands in for the engine's extraction. It dereferences params and images without checks, so the
// SDK must always pass both. It copies `width` bytes from image as the first row and fills width
// times height bytes of each output image.
int32_t ScriptedExtract(const uint8_t* image, int32_t width, int32_t height, uint8_t*,
                        size_t featuresSize, size_t* featuresLength, voq3_eye_info*,
                        size_t eyeInfoSize, void*, size_t workingSetSize, const voq3_params* params,
                        const voq3_images* images) {
    EngineScript& s = Script();
    ++s.calls;
    s.firstRow.assign(image, image + width);
    s.width = width;
    s.height = height;
    s.featuresSize = featuresSize;
    s.lengthWanted = featuresLength != nullptr;
    s.eyeInfoSize = eyeInfoSize;
    s.workingSetSize = workingSetSize;
    s.params = *params;
    s.imagesWidth = images->width;
    s.imagesHeight = images->height;
    const size_t bytes = static_cast<size_t>(images->width) * static_cast<size_t>(images->height);
    if (s.result >= 0) {
        std::memset(images->crop, kCropGrey, bytes);
        std::memset(images->maskedCrop, kMaskedGrey, bytes);
    }
    return s.result;
}

class ImageOutputTest : public CaptureTest {
protected:
    void TearDown() override {
        // The scripted engine must not leak into later tests, so the real extraction is put back
        // before the base teardown.
        quorvel::SetEngineExtractForTest(nullptr);
        CaptureTest::TearDown();
    }

    // A raw frame whose processed image differs from its mirror image.
    void GradientFrame() {
        // A horizontal ramp plus a small row-dependent offset, repeating every 1280 bytes. For i =
        // 1285 it gives 5/6 + 1%7 = 1. Values stay at or below 213 + 6, so the cast never wraps,
        // and left-right asymmetry makes any mirror visible.
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<uint8_t>((i % 1280) / 6 + (i / 1280) % 7);
        }
    }

    // A raw frame with an eye the engine can find.
    void EyeFrame() {
        // Draws a synthetic eye into the raw frame, so the real engine has something to locate for
        // the ISO records.
        const eyegen::EyeGenerator generator(5);
        generator.RenderRawFrame(eyegen::Pose{}, 1.0, 0, frame.data());
    }

    // Runs a capture of `eyes` to its completion.
    void Capture(int eyes) {
        // The completion count is taken before starting, so the wait below is for this capture's
        // own completion, not an earlier one.
        const size_t before = Completions().size();
        ASSERT_EQ(Start(60, 0, eyes), 0);
        // One good frame per requested unit: unit 1 unless only the right eye is wanted, unit 2
        // unless only the left.
        if (eyes != IRIS_POSITION_RIGHT) Frame(1, kGood);
        if (eyes != IRIS_POSITION_LEFT) Frame(2, kGood);
        ASSERT_TRUE(WaitForCompletions(before + 1));
        // The capture must also have reached SDK_STATE_STOPPED with a final result, because
        // GetImage answers from the final frames.
        ASSERT_TRUE(
            WaitUntil([] { return State() == SDK_STATE_STOPPED; }, vdmtest::kEventDeadline));
        ASSERT_TRUE(quorvel::Sdk().isFinal.load());
    }
};

TEST_F(ImageOutputTest, NeedsACompletedCaptureARecordAndAKnownFormat) {
    Buffers out;
    // Before any capture there is no image, and nothing is written to the buffers.
    EXPECT_EQ(Quorvel_Enroll_GetImage(&out.para, QUORVEL_IMAGE_RAW), QUORVEL_ERR_IRIS_NOT_FOUND);
    GradientFrame();
    Capture(IRIS_POSITION_BOTH);
    EXPECT_EQ(Quorvel_Enroll_GetImage(nullptr, QUORVEL_IMAGE_RAW), QUORVEL_ERR_NULL_OBJECT);
    // Formats outside the known ones (5 and -1 here) are refused before any buffer or length is
    // touched, as the two checks below show.
    EXPECT_EQ(Quorvel_Enroll_GetImage(&out.para, 5), QUORVEL_ERR_IMAGE_FORMAT);
    EXPECT_EQ(Quorvel_Enroll_GetImage(&out.para, -1), QUORVEL_ERR_IMAGE_FORMAT);
    EXPECT_TRUE(Untouched(out.left));
    EXPECT_EQ(out.para.LeftImageBufferLen, kUntouchedLength);
    // A new capture forgets the last one's images.
    ASSERT_EQ(Start(60, 0, IRIS_POSITION_BOTH), 0);
    EXPECT_EQ(Quorvel_Enroll_GetImage(&out.para, QUORVEL_IMAGE_RAW), QUORVEL_ERR_IRIS_NOT_FOUND);
    ASSERT_EQ(Quorvel_Enroll_StopCapture(), 0);
    EXPECT_EQ(Quorvel_Enroll_GetImage(&out.para, QUORVEL_IMAGE_RAW), QUORVEL_ERR_IRIS_NOT_FOUND);
    EXPECT_TRUE(Untouched(out.left));
}

TEST_F(ImageOutputTest, RawIsTheMirroredBestImageOfEachCapturedEyeOnly) {
    GradientFrame();
    Capture(IRIS_POSITION_LEFT);
    Buffers out;
    ASSERT_EQ(Quorvel_Enroll_GetImage(&out.para, QUORVEL_IMAGE_RAW), 0);
    EXPECT_EQ(out.para.LeftImageBufferLen, static_cast<int32_t>(kPixels));
    const std::vector<uint8_t> best = FinalFrame(quorvel::kLeftEye);
    for (size_t row = 0; row < kHeight; ++row) {
        // Row by row, the raw output's first pixel is the best frame's last pixel in that row,
        // which pins down the horizontal flip.
        ASSERT_EQ(out.left[row * kWidth], best[row * kWidth + kWidth - 1]) << row;
    }
    EXPECT_TRUE(std::equal(out.left.begin(), out.left.begin() + kPixels, Mirrored(best).begin()));
    // Guards the check above: for this frame, mirroring really changes the image, so an unmirrored
    // copy would fail.
    EXPECT_NE(Mirrored(best), std::vector<uint8_t>(best.begin(), best.begin() + kPixels));
    // Exactly kPixels bytes are written: the next byte keeps its fill.
    EXPECT_EQ(out.left[kPixels], kUntouched);
    // The right eye was not captured: its buffer and length stay as the caller left them.
    EXPECT_EQ(out.para.RightImageBufferLen, kUntouchedLength);
    EXPECT_TRUE(Untouched(out.right));
}

TEST_F(ImageOutputTest, BmpIsTheImageLibrarysFileOfTheUnmirroredImage) {
    GradientFrame();
    Capture(IRIS_POSITION_BOTH);
    Buffers out;
    ASSERT_EQ(Quorvel_Enroll_GetImage(&out.para, QUORVEL_IMAGE_BMP), 0);
    for (const int eye : {quorvel::kLeftEye, quorvel::kRightEye}) {
        SCOPED_TRACE(eye);
        // The reference BMP is made by the image library from the unmirrored best frame. It is
        // pre-filled with 0xFF, which differs from kUntouched, so any byte the converter skipped
        // would also mismatch the SDK's output.
        std::vector<uint8_t> expected(kBmpLength, 0xFF);
        ASSERT_EQ(iplConvertRawToBmp(FinalFrame(eye).data(), expected.data(), kHeight, kWidth, 2),
                  0);
        EXPECT_EQ(eye == quorvel::kLeftEye ? out.left : out.right, expected);
        EXPECT_EQ(
            eye == quorvel::kLeftEye ? out.para.LeftImageBufferLen : out.para.RightImageBufferLen,
            static_cast<int32_t>(kBmpLength));
    }
}

TEST_F(ImageOutputTest, Jp2IsAGreyJp2FileOfTheMirroredImage) {
    GradientFrame();
    Capture(IRIS_POSITION_BOTH);
    Buffers out;
    ASSERT_EQ(Quorvel_Enroll_GetImage(&out.para, QUORVEL_IMAGE_JPEG2000), 0);
    for (const int eye : {quorvel::kLeftEye, quorvel::kRightEye}) {
        SCOPED_TRACE(eye);
        const std::vector<uint8_t>& file = eye == quorvel::kLeftEye ? out.left : out.right;
        const int32_t length =
            eye == quorvel::kLeftEye ? out.para.LeftImageBufferLen : out.para.RightImageBufferLen;
        // Above 85, so a codestream follows the header, and below the raw size, so the image
        // really was compressed.
        ASSERT_GT(length, 85);
        ASSERT_LT(static_cast<size_t>(length), kPixels);
        // The file begins with the JP2 signature box; an ftyp box follows at offset 16.
        const uint8_t signature[] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
        EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), file.begin()));
        EXPECT_EQ(std::string(file.begin() + 16, file.begin() + 20), "ftyp");
        // The codestream box starts at offset 77. Its big-endian length covers the rest of the
        // written file: an 8-byte box header at 77 and the codestream from 85.
        EXPECT_EQ(Be32(&file[77]), static_cast<uint32_t>(length - 77));
        EXPECT_EQ(std::string(file.begin() + 81, file.begin() + 85), "jp2c");
        EXPECT_EQ(file[85], 0xFF);  // the codestream's SOC marker
        EXPECT_EQ(file[86], 0x4F);
        // Nothing is written past the reported length.
        EXPECT_EQ(file[static_cast<size_t>(length)], kUntouched);

        const auto image = jp2test::DecodeJp2(file.data(), static_cast<size_t>(length));
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->components, 1);
        EXPECT_EQ(image->colourSpace, OPJ_CLRSPC_GRAY);
        EXPECT_EQ(image->width, kWidth);
        EXPECT_EQ(image->height, kHeight);
        EXPECT_EQ(image->precision, 8);
        EXPECT_FALSE(image->sgnd);
        const std::vector<uint8_t> best = FinalFrame(eye);
        // JPEG 2000 is lossy here, so the decoded pixels are compared by mean error. They are
        // close to the mirrored frame (under 2) and far from the unmirrored one (over 10), which
        // fixes the orientation.
        EXPECT_LT(MeanError(image->pixels, Mirrored(best)), 2.0);
        EXPECT_GT(MeanError(image->pixels, best), 10.0);
    }
}

TEST(Jp2Encoding, FileIsHeaderBoxesBoxHeaderAndCodestreamAndEncodingsAreIndependent) {
    std::vector<uint8_t> busy(kPixels);
    uint32_t seed = 1;
    // A fixed-seed linear congruential sequence whose high byte gives noisy pixels that compress
    // poorly. It is the same on every run.
    for (uint8_t& p : busy) p = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    const std::vector<uint8_t> flat(kPixels, 128);

    auto encode = [](const std::vector<uint8_t>& image) {
        // Each encode gets a fresh kUntouched-filled output and is trimmed to the reported length.
        // A negative length is clamped to 0, so a failure gives an empty file rather than a bad
        // resize.
        std::vector<uint8_t> out(kPixels, kUntouched);
        int length = -1;
        int ms = -1;
        EXPECT_EQ(
            quorvel::EncodeRawImageToJp2(image.data(), kWidth, kHeight, out.data(), &length, &ms),
            0);
        EXPECT_GE(ms, 0);
        out.resize(static_cast<size_t>(std::max(length, 0)));
        return out;
    };
    // Encoding flat, then busy, then flat again: identical flat files show the encoder keeps
    // nothing from an earlier, longer codestream.
    const std::vector<uint8_t> flatFirst = encode(flat);
    const std::vector<uint8_t> busyFile = encode(busy);
    const std::vector<uint8_t> flatAgain = encode(flat);
    // The busy image's codestream is far longer; none of it survives into the next file.
    ASSERT_GT(busyFile.size(), flatFirst.size() + 1000);
    EXPECT_EQ(flatAgain, flatFirst);
    for (const auto* file : {&flatFirst, &busyFile}) {
        ASSERT_GT(file->size(), 85u);
        const uint32_t boxLength = Be32(file->data() + 77);
        EXPECT_EQ(boxLength, file->size() - 77);  // codestream + 8, so the file is codestream + 85
        const auto image = jp2test::DecodeJp2(file->data(), file->size());
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width, kWidth);
    }
    // About ratio 10 for the busy image.
    EXPECT_NEAR(static_cast<double>(busyFile.size()), kPixels / 10.0, kPixels / 40.0);

    std::vector<uint8_t> out(kPixels);
    int length = 0;
    // A null image or a zero width fails with -1. The time output may be null.
    EXPECT_EQ(quorvel::EncodeRawImageToJp2(nullptr, kWidth, kHeight, out.data(), &length, nullptr),
              -1);
    EXPECT_EQ(quorvel::EncodeRawImageToJp2(flat.data(), 0, kHeight, out.data(), &length, nullptr),
              -1);
}

TEST(MirrorImageRows, ReversesEveryRow) {
    // A 3-by-2 image: each row of three is reversed in place of order, rows kept.
    const uint8_t image[] = {1, 2, 3, 4, 5, 6};
    const auto mirror = quorvel::MirrorImageRows(image, 3, 2);
    ASSERT_TRUE(mirror);
    const uint8_t expected[] = {3, 2, 1, 6, 5, 4};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), mirror.get()));
    // A null image gives an empty result rather than a buffer.
    EXPECT_FALSE(quorvel::MirrorImageRows(nullptr, 3, 2));
}

TEST(IsoRecordHeader, HoldsTheFixedValuesAndTheImageTypeAndZeroElsewhere) {
    // {offset, bytes} of every non-zero run; each multi-byte value little-endian.
    const std::vector<std::pair<size_t, std::vector<uint8_t>>> fixed = {
        {0, {'I', 'I', 'R'}},
        {12, {0x03, 0x00, 0x01, 0x00}},
        {17, {1}},
        {24, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x57}},
        {40, {1, 0}},
        {44, {10, 0}},
        {48, {0x40, 0x01, 0xF0, 0x00, 8}},
        {56, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    // The header differs between the two types only at offset 43, which holds the type byte. Every
    // byte not listed in `fixed` is zero.
    for (const uint8_t type : {uint8_t{3}, uint8_t{7}}) {
        SCOPED_TRACE(static_cast<int>(type));
        std::array<uint8_t, quorvel::kIsoHeaderLength> expected{};
        for (const auto& [offset, bytes] : fixed) {
            std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
        }
        expected[43] = type;
        EXPECT_EQ(quorvel::IsoRecordHeader(type), expected);
    }
}

TEST_F(ImageOutputTest, IsoRecordsOfTheEnginesEyeImagesAreReportedAs3500Bytes) {
    EyeFrame();
    Capture(IRIS_POSITION_BOTH);
    for (const int format : {QUORVEL_IMAGE_ISO_TYPE3, QUORVEL_IMAGE_ISO_TYPE7}) {
        SCOPED_TRACE(format);
        Buffers out;
        ASSERT_EQ(Quorvel_Enroll_GetImage(&out.para, format), 0);
        for (const auto* record : {&out.left, &out.right}) {
            // Split into two literals so that "\0" and "020" are not read together as the octal
            // escape "\002". The expected 8 bytes are I, I, R, NUL, 0, 2, 0, NUL.
            EXPECT_EQ(std::string(record->begin(), record->begin() + 8), std::string("IIR\0"
                                                                                     "020\0",
                                                                                     8));
            EXPECT_EQ((*record)[43], format == QUORVEL_IMAGE_ISO_TYPE3 ? 3 : 7);
            EXPECT_EQ((*record)[44], 10);  // JPEG 2000
            const uint32_t packed = Be32(record->data() + 8);
            // Offset 8 holds the packed length big-endian. It may not exceed the 3500 bytes
            // reported, and the gap up to 3500 must be zero-filled.
            ASSERT_LE(packed, 3500u);
            // What the packer did not fill up to the reported length is zero.
            EXPECT_TRUE(std::all_of(record->begin() + packed, record->begin() + 3500,
                                    [](uint8_t b) { return b == 0; }));
            // Reported and written length are both 3500; the byte after stays untouched.
            EXPECT_EQ((*record)[3500], kUntouched);
            // The record's image is a JP2 file starting at offset 73, with its length at 69. It
            // decodes at the engine's 320 by 240 image size.
            const uint32_t imageLength = Be32(record->data() + 69);
            const auto image = jp2test::DecodeJp2(record->data() + 73, imageLength);
            ASSERT_TRUE(image.has_value());
            EXPECT_EQ(image->width, 320);
            EXPECT_EQ(image->height, 240);
        }
        EXPECT_EQ(out.para.LeftImageBufferLen, 3500);
        EXPECT_EQ(out.para.RightImageBufferLen, 3500);
    }
}

TEST_F(ImageOutputTest, Type3PacksTheCroppedAndType7TheMaskedImageOfTheMirror) {
    GradientFrame();
    Capture(IRIS_POSITION_RIGHT);
    quorvel::SetEngineExtractForTest(&ScriptedExtract);
    // VOQ3_NO_CODE is expected to succeed just like VOQ3_OK and still yield the painted images.
    // Only the engine's error words make the call fail, as the next test shows.
    for (const int32_t engineResult : {VOQ3_OK, VOQ3_NO_CODE}) {
        for (const int format : {QUORVEL_IMAGE_ISO_TYPE3, QUORVEL_IMAGE_ISO_TYPE7}) {
            SCOPED_TRACE(std::to_string(engineResult) + "/" + std::to_string(format));
            Script() = EngineScript{};
            Script().result = engineResult;
            Buffers out;
            ASSERT_EQ(Quorvel_Enroll_GetImage(&out.para, format), 0);
            // Only the captured right eye reaches the engine, and the left eye's length stays as
            // the caller set it.
            EXPECT_EQ(Script().calls, 1);  // the right eye only
            const std::vector<uint8_t> best = FinalFrame(quorvel::kRightEye);
            // The engine receives the mirrored best frame, compared here through its first row.
            EXPECT_TRUE(std::equal(Script().firstRow.begin(), Script().firstRow.end(),
                                   Mirrored(best).begin()));
            EXPECT_EQ(Script().width, kWidth);
            EXPECT_EQ(Script().height, kHeight);
            EXPECT_EQ(Script().featuresSize, 2048u);
            EXPECT_FALSE(Script().lengthWanted);
            EXPECT_EQ(Script().eyeInfoSize, 32u);
            EXPECT_EQ(Script().workingSetSize, 0x800000u);
            EXPECT_EQ(Script().params.parameter0, 12);
            EXPECT_EQ(Script().params.sizeParameter, 200);
            EXPECT_EQ(Script().params.parameter2, 6);
            EXPECT_EQ(Script().imagesWidth, 320);
            EXPECT_EQ(Script().imagesHeight, 240);

            EXPECT_EQ(out.para.RightImageBufferLen, 3500);
            EXPECT_EQ(out.para.LeftImageBufferLen, kUntouchedLength);
            EXPECT_EQ(out.right[43], format == QUORVEL_IMAGE_ISO_TYPE3 ? 3 : 7);
            const auto image =
                jp2test::DecodeJp2(out.right.data() + 73, Be32(out.right.data() + 69));
            ASSERT_TRUE(image.has_value());
            const uint8_t grey = format == QUORVEL_IMAGE_ISO_TYPE3 ? kCropGrey : kMaskedGrey;
            // The packed image is flat at the grey the script painted for that format, within
            // lossy-coding error.
            EXPECT_LT(MeanError(image->pixels, std::vector<uint8_t>(image->pixels.size(), grey)),
                      3.0);
        }
    }
}

TEST_F(ImageOutputTest, EngineErrorWordGivesK7ErrorAndNoRecord) {
    GradientFrame();
    Capture(IRIS_POSITION_BOTH);
    quorvel::SetEngineExtractForTest(&ScriptedExtract);
    for (const int32_t word : {VOQ3_E_INVALID_ARGUMENT, VOQ3_E_OUT_OF_MEMORY}) {
        for (const int format : {QUORVEL_IMAGE_ISO_TYPE3, QUORVEL_IMAGE_ISO_TYPE7}) {
            Script() = EngineScript{};
            Script().result = word;
            Buffers out;
            // Both eyes are still tried, two engine calls, yet every failed eye reports length 0,
            // and neither buffer is written.
            EXPECT_EQ(Quorvel_Enroll_GetImage(&out.para, format), QUORVEL_ERR_K7_IMAGE);
            EXPECT_EQ(Script().calls, 2);
            // A failed eye's length is 0, never the caller's value nor 3500.
            EXPECT_EQ(out.para.LeftImageBufferLen, 0);
            EXPECT_EQ(out.para.RightImageBufferLen, 0);
            EXPECT_TRUE(Untouched(out.left));
            EXPECT_TRUE(Untouched(out.right));
        }
    }
}

// The first failing eye decides the result: a right eye that succeeds after a failed left eye
// must not report success.
TEST_F(ImageOutputTest, AFailedEyeIsNotHiddenByTheOtherEyesSuccessInAnyFormat) {
    GradientFrame();
    Capture(IRIS_POSITION_BOTH);
    for (const int format : {QUORVEL_IMAGE_RAW, QUORVEL_IMAGE_BMP, QUORVEL_IMAGE_JPEG2000,
                             QUORVEL_IMAGE_ISO_TYPE3, QUORVEL_IMAGE_ISO_TYPE7}) {
        SCOPED_TRACE(format);
        // The scripted engine's default result lets the ISO formats succeed without a real eye.
        // The other formats never call it.
        quorvel::SetEngineExtractForTest(&ScriptedExtract);
        Script() = EngineScript{};
        Buffers out;
        // A null left buffer makes only the left eye fail: its length is set to 0, while the right
        // eye is still written and reported.
        out.para.LeftImageBuffer = nullptr;
        EXPECT_EQ(Quorvel_Enroll_GetImage(&out.para, format), QUORVEL_ERR_NULL_OBJECT);
        EXPECT_EQ(out.para.LeftImageBufferLen, 0);
        EXPECT_GT(out.para.RightImageBufferLen, 0);  // the right eye is still written
        EXPECT_FALSE(Untouched(out.right));

        // And the other way round: the left eye's success does not hide the right's failure.
        Buffers swapped;
        swapped.para.RightImageBuffer = nullptr;
        EXPECT_EQ(Quorvel_Enroll_GetImage(&swapped.para, format), QUORVEL_ERR_NULL_OBJECT);
        EXPECT_GT(swapped.para.LeftImageBufferLen, 0);
        EXPECT_EQ(swapped.para.RightImageBufferLen, 0);
    }
}

// An engine that fails the first eye only: the left eye's -2059 survives the right's record.
int32_t FailFirstCallExtract(const uint8_t* image, int32_t width, int32_t height, uint8_t* features,
                             size_t featuresSize, size_t* featuresLength, voq3_eye_info* info,
                             size_t infoSize, void* workingSet, size_t workingSetSize,
                             const voq3_params* params, const voq3_images* images) {
    // Keyed on calls before ScriptedExtract increments it, so only the first call, the left eye,
    // fails. Every later one succeeds.
    Script().result = Script().calls == 0 ? VOQ3_E_INVALID_ARGUMENT : VOQ3_OK;
    return ScriptedExtract(image, width, height, features, featuresSize, featuresLength, info,
                           infoSize, workingSet, workingSetSize, params, images);
}

TEST_F(ImageOutputTest, LeftEyeRecordFailureWinsOverTheRightEyesRecord) {
    GradientFrame();
    Capture(IRIS_POSITION_BOTH);
    quorvel::SetEngineExtractForTest(&FailFirstCallExtract);
    for (const int format : {QUORVEL_IMAGE_ISO_TYPE3, QUORVEL_IMAGE_ISO_TYPE7}) {
        SCOPED_TRACE(format);
        Script() = EngineScript{};
        Buffers out;
        EXPECT_EQ(Quorvel_Enroll_GetImage(&out.para, format), QUORVEL_ERR_K7_IMAGE);
        EXPECT_EQ(Script().calls, 2);
        // The left failure decides the result even though the right record is complete and
        // reported as 3500.
        EXPECT_EQ(out.para.LeftImageBufferLen, 0);
        EXPECT_TRUE(Untouched(out.left));
        EXPECT_EQ(out.para.RightImageBufferLen, 3500);
        EXPECT_EQ(out.right[43], format == QUORVEL_IMAGE_ISO_TYPE3 ? 3 : 7);
    }
}

// Three host threads encoding JP2 files back to back keep the device mutex busy, and a thread
// that releases it takes it again before a woken waiter can: a teardown still gets it after the
// call under way instead of waiting, for seconds, for the readers to pause. The time it took is
// printed and recorded (the aim: well under a second); the deadline only catches a starved one.
TEST_F(ImageOutputTest, TeardownIsNotStarvedByGetImageInALoop) {
    GradientFrame();
    Capture(IRIS_POSITION_BOTH);
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    std::atomic<long long> tookMs{-1};
    vdmtest::Threads threads;
    for (int i = 0; i < 3; ++i) {
        // Each reader loops on JP2 output with its own Buffers until asked to stop, and return
        // values are ignored. Only the call count matters.
        threads.Start([&](std::stop_token stop) {
            Buffers out;
            while (!stop.stop_requested()) {
                Quorvel_Enroll_GetImage(&out.para, QUORVEL_IMAGE_JPEG2000);
                ++calls;
            }
        });
    }
    // At least three GetImage calls in total must have run, so the readers are looping before the
    // teardown starts.
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }, vdmtest::kEventDeadline));
    // The teardown runs on its own thread and records how long UninitDevice took, so the main
    // thread can keep a deadline on it.
    threads.Start([&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Quorvel_Enroll_UninitDevice(), 0);
        tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
        done = true;
    });
    const bool returned = WaitUntil([&] { return done.load(); }, vdmtest::kEventDeadline);
    // Stopping the readers lets a starved teardown through, so that every thread can be joined.
    threads.StopAndJoin();
    std::printf("UninitDevice returned after %lld ms while three threads called GetImage\n",
                tookMs.load());
    // Stored as a test property, so the measured time appears in the test report as well as on
    // stdout.
    RecordProperty("uninit_ms", std::to_string(tookMs.load()));
    EXPECT_TRUE(returned) << "the teardown waited for the readers to stop";
    EXPECT_FALSE(quorvel::Sdk().initialised.load());
}

}  // namespace
