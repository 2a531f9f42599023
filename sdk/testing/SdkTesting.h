#pragma once
// A seam into the SDK for programs outside it that drive its frame path and image output directly
// (the benchmarks): it sets the states a bring-up and a capture leave, and names the steps
// Quorvel_Enroll_GetImage is built from. With the C header, nothing else of the SDK is needed.

#include <array>
#include <cstdint>
#include <memory>

namespace quorvel::testing {

// The SDK as the bring-up of a two-unit scanner leaves it: units that give width x height images
// from rawWidth x rawHeight frames, capture buffers and image library ready, the capture gate
// open. False when the buffers or the image library cannot be set up.
bool SetUpAsBroughtUp(int width, int height, int rawWidth, int rawHeight);
// A raw frame of the left unit, handed to the SDK as the communication library's frame thread
// hands it over.
void DeliverLeftFrame(uint8_t* raw, int32_t length);
// The quality of the left eye's last processed frame.
int32_t LeftLastQuality();
// The SDK as a capture that completed on the left eye alone leaves it, with `image` (width x
// height processed bytes) as that eye's best frame: Quorvel_Enroll_GetImage then works on it.
void SetUpAsLeftEyeCaptured(const uint8_t* image, int width, int height);

// The size of the eye images of the ISO records, and the length of every record.
struct IsoEyeSizes {
    int width;
    int height;
    int recordLength;
};
IsoEyeSizes IsoEye();
// GetImage's steps: the mirror copy (rows reversed), the JP2 encoding of a mirror image into out
// (width x height bytes are enough; 0 on success) and the record header of image type 3 or 7.
std::unique_ptr<uint8_t[]> MirrorImageRows(const uint8_t* image, int width, int height);
int EncodeJp2(const uint8_t* image, int width, int height, uint8_t* out, int* outLength);
std::array<uint8_t, 140> IsoRecordHeader(uint8_t imageType);

}  // namespace quorvel::testing
