// The record builder bound to the connector: which capture record it reads, its refusals, and that
// it never sees images half-replaced by a callback (captureLock held for the whole build).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "IsoRecord.h"
#include "SampleCodec.h"
#include "VDMConnector.h"
#include "sample_bmp.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sample_test::ExpectedRaw;
using sample_test::MakeBmp;

// Each image gets a distinct seed, so the image found at an offset tells which record and which
// eye it came from.
constexpr int kFinalLeft = 10, kFinalRight = 20, kPreviewLeft = 30, kPreviewRight = 40;

class SampleTemplateTest : public ::testing::Test {
protected:
    // Records as capture control leaves them after a completed capture and a preview frame.
    void FillRecords() {
        // Writes happen under captureLock as the callbacks do, so they cannot race with a record
        // being built.
        std::lock_guard lock(connector.captureLock);
        connector.pFinalImagePara = Record(kFinalLeft, kFinalRight);
        connector.pFinalEyeInfo = std::make_unique<CaptureEyeInfo>(CaptureEyeInfo{80, 0, 0, 0, 81});
        connector.pPreviewImagePara = Record(kPreviewLeft, kPreviewRight);
        connector.pPreviewEyeInfo =
            std::make_unique<CaptureEyeInfo>(CaptureEyeInfo{60, 0, 0, 0, 61});
    }
    // Both lengths start equal to the bytes held; the refusal cases then change one of them or the
    // buffer.
    static std::unique_ptr<CaptureImageRecord> Record(int leftSeed, int rightSeed) {
        auto record = std::make_unique<CaptureImageRecord>();
        record->LeftImageBuffer = MakeBmp(leftSeed);
        record->LeftImageBufferLen = static_cast<int32_t>(record->LeftImageBuffer.size());
        record->RightImageBuffer = MakeBmp(rightSeed);
        record->RightImageBufferLen = static_cast<int32_t>(record->RightImageBuffer.size());
        return record;
    }

    CVDMConnector connector;
    // Sized for the two-eye record, the largest output. length starts at -1 so a test can see that
    // a refusal sets it to 0.
    Bytes buffer = Bytes(kIsoTwoEyeRecordLength);
    int length = -1;
};

Bytes Image(const Bytes& record, std::size_t at) {
    return Bytes(record.begin() + at, record.begin() + at + kRawImageLength);
}

TEST_F(SampleTemplateTest, NoCaptureYetGivesTwoAndNoRecord) {
    for (int useFinal : {1, 0}) {
        length = -1;
        // With no records held, both flags give 2 and an empty record.
        EXPECT_EQ(CVDMConnector::GetBiometricTemplate(useFinal, buffer.data(), &length), 2);
        EXPECT_EQ(length, 0);
    }
}

TEST_F(SampleTemplateTest, FlagPicksFinalOrPreviewRecord) {
    FillRecords();
    struct Case {
        int useFinal;
        int position;
        int length;
        int firstSeed;
        int secondSeed;  // -1: one eye
        std::uint8_t firstQuality;
    };
    // Position 0 gives both eyes, 1 the left eye only and 2 the right eye only. A one-eye record
    // puts its eye at offset 59, as in the last case, where the preview right image appears there
    // with quality 61, the last field of the preview eye info.
    const Case cases[] = {
        {1, 0, kIsoTwoEyeRecordLength, kFinalLeft, kFinalRight, 80},
        {0, 0, kIsoTwoEyeRecordLength, kPreviewLeft, kPreviewRight, 60},
        {1, 1, kIsoOneEyeRecordLength, kFinalLeft, -1, 80},
        {0, 2, kIsoOneEyeRecordLength, kPreviewRight, -1, 61},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "final " << c.useFinal << " position " << c.position);
        connector.capturePosition = c.position;
        ASSERT_EQ(CVDMConnector::GetBiometricTemplate(c.useFinal, buffer.data(), &length), 0);
        EXPECT_EQ(length, c.length);
        // Byte 50 is the first eye's quality: 80 from the first field of the final eye info, 60
        // from the preview's.
        EXPECT_EQ(buffer[45 + 5], c.firstQuality);
        EXPECT_EQ(Image(buffer, 59), ExpectedRaw(c.firstSeed));
        if (c.secondSeed >= 0) {
            EXPECT_EQ(Image(buffer, 307273), ExpectedRaw(c.secondSeed));
        }
    }
}

// Unknown positions and missing eye info give 2; image lengths that are zero, short or larger than
// the buffer give -10. Each refusal leaves length 0.
TEST_F(SampleTemplateTest, RefusalsLeaveNoRecord) {
    FillRecords();
    struct Case {
        const char* name;
        int position;
        std::function<void(CVDMConnector&)> change;
        int result;
    };
    const Case cases[] = {
        {"unknown position", 7, [](CVDMConnector&) {}, 2},
        {"no final eye information", 0, [](CVDMConnector& c) { c.pFinalEyeInfo.reset(); }, 2},
        {"no left image (forced before any preview)", 1,
         [](CVDMConnector& c) { c.pFinalImagePara->LeftImageBufferLen = 0; }, -10},
        {"right image one byte short", 0,
         [](CVDMConnector& c) { c.pFinalImagePara->RightImageBufferLen = 1078 + 307199; }, -10},
        // A length beyond the bytes held is not trusted.
        {"length beyond the buffer", 2,
         [](CVDMConnector& c) { c.pFinalImagePara->RightImageBuffer.resize(1078 + 1000); }, -10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The records are refilled for each case, so one case's damage does not carry into the
        // next.
        FillRecords();
        connector.capturePosition = c.position;
        {
            std::lock_guard lock(connector.captureLock);
            c.change(connector);
        }
        length = -1;
        EXPECT_EQ(CVDMConnector::GetBiometricTemplate(1, buffer.data(), &length), c.result);
        EXPECT_EQ(length, 0);
    }
}

// A preview callback replaces both images under captureLock, over and over; every record built
// meanwhile must hold the two images of one and the same frame.
TEST_F(SampleTemplateTest, NeverBuildsFromHalfReplacedImages) {
    FillRecords();
    connector.capturePosition = 0;
    // Each paint changes both images in one hold of the lock; the frame value wraps at 256, and
    // the bytes before 1078 are left as they were.
    const auto paint = [this](std::uint8_t frame) {
        std::lock_guard lock(connector.captureLock);
        auto& images = *connector.pPreviewImagePara;
        std::fill(images.LeftImageBuffer.begin() + 1078, images.LeftImageBuffer.end(), frame);
        std::fill(images.RightImageBuffer.begin() + 1078, images.RightImageBuffer.end(), frame);
    };
    paint(0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint8_t frame = 1; !stop.load(); ++frame) paint(frame);
    });
    int torn = 0, failed = 0;
    for (int i = 0; i < 200; ++i) {
        if (CVDMConnector::GetBiometricTemplate(0, buffer.data(), &length) != 0) {
            ++failed;
            continue;
        }
        // The first image byte names the frame; a record is torn if any byte of either image
        // differs from it.
        const std::uint8_t frame = buffer[59];
        const auto same = [frame](auto b) { return b == frame; };
        const auto left = buffer.begin() + 59, right = buffer.begin() + 307273;
        if (!std::all_of(left, left + kRawImageLength, same) ||
            !std::all_of(right, right + kRawImageLength, same))
            ++torn;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn, 0);
}

TEST_F(SampleTemplateTest, SampleRequestReadsTheConnectorsRecords) {
    FillRecords();
    connector.capturePosition = 0;
    const Bytes request = {0x30, 0x0B, 0x02, 0x01, 0x00, 0x02, 0x01,
                           0x00, 0x04, 0x03, 'a',  'b',  'c'};
    // The static decoder reads the records of the connector this fixture built; the record starts
    // 53 bytes into the reply, and finding the final left image there shows it was served from the
    // final record.
    const Bytes reply = DecodeRequestMessage(request.data(), request.size());
    ASSERT_EQ(reply.size(), 614526u);
    EXPECT_EQ(Bytes(reply.begin() + 53 + 59, reply.begin() + 53 + 59 + kRawImageLength),
              ExpectedRaw(kFinalLeft));
}

}  // namespace
