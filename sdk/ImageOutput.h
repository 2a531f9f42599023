#pragma once
// Image output of Quorvel_Enroll_GetImage: mirrored rows, the JP2 file made in memory with
// OpenJPEG, and the ISO/IEC 19794-6 type 3 and 7 records made from the engine's eye images.

#include <openjpeg.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "PageBlock.h"
#include "voq3_engine.h"

namespace quorvel {

// A copy of the width x height image with the bytes of every row in reverse order; null for a
// null image or a size that is not positive.
std::unique_ptr<uint8_t[]> MirrorImageRows(const uint8_t* image, int width, int height);
// The same into out, which holds width x height bytes.
void MirrorRowsInto(const uint8_t* image, int width, int height, uint8_t* out);

// ---- JPEG 2000 ----------------------------------------------------------------------------------

inline constexpr size_t kJp2HeaderBoxesLength = 77;  // signature, file type and JP2 header boxes
inline constexpr size_t kJp2BoxHeaderLength = 8;     // length and "jp2c" of the codestream box
inline constexpr size_t kJp2FileOverhead = kJp2HeaderBoxesLength + kJp2BoxHeaderLength;
inline constexpr size_t kJp2StreamBufferSize = 0x100000;

// The encoding in progress, assembled from the chunks the output stream receives: the JP2 file
// is header, then boxHeader, then the codestream. Process-wide; cleared at each encoding.
struct Jp2ImageRecord {
    std::array<uint8_t, kJp2HeaderBoxesLength> header{};
    std::array<uint8_t, kJp2BoxHeaderLength> boxHeader{};
    PageBlock codestream;  // width x height bytes, zero-filled
    size_t codestreamLength = 0;
};

// Description of a raw input image: its size and, per component, the sampling.
struct RawComponentParameters {
    int dx = 1;
    int dy = 1;
};
struct RawImageParameters {
    int width = 0;
    int height = 0;
    int components = 1;
    int precision = 8;
    bool isSigned = false;
    std::vector<RawComponentParameters> componentParameters;
};

struct Jp2EncodeParameters {
    opj_cparameters_t encoder;
    RawImageParameters raw;
};

// An OpenJPEG image of one grey component built from the buffer's width x height bytes, or null.
// The caller destroys it with opj_image_destroy.
opj_image_t* RawBufferToImage(const uint8_t* image, const Jp2EncodeParameters& parameters);

// An output stream of the given buffer size whose data goes to the process-wide
// Jp2ImageRecord; null on failure. The caller destroys it with opj_stream_destroy.
opj_stream_t* CreateMemoryOutputStream(size_t bufferSize);

// 0 with the JP2 file in out (width x height bytes are enough) and its length in *outLength;
// -1 the image could not be built, -4 out of memory, -5 encoder, stream or encoding failed.
// *encodeTimeMs, when given, receives the encoding time. One encoding runs at a time.
int EncodeRawImageToJp2(const uint8_t* image, int width, int height, uint8_t* out, int* outLength,
                        int* encodeTimeMs);

// ---- ISO/IEC 19794-6 records --------------------------------------------------------------------

inline constexpr int kIsoEyeWidth = 320;
inline constexpr int kIsoEyeHeight = 240;
inline constexpr int kIsoRecordLength = 3500;  // the target and reported length of every record
inline constexpr size_t kIsoHeaderLength = 140;

// The 140-byte record header handed to the packer, for image type 3 or 7.
std::array<uint8_t, kIsoHeaderLength> IsoRecordHeader(uint8_t imageType);

// Locates the eye in the width x height image with the engine, takes its cropped (masked false)
// or cropped and masked (masked true) 320 x 240 image and packs it as a record of image type 3
// or 7 into out. 0, the engine's error word, the packer's code or -1; *outLength is always 3500.
int voq_kind7(const uint8_t* image, int width, int height, uint8_t* out, int* outWidth,
              int* outHeight, int* outLength, bool masked);

// Test seam: the extraction call voq_kind7 makes (null restores the engine's own).
using EngineExtractFunction = int32_t (*)(const uint8_t*, int32_t, int32_t, uint8_t*, size_t,
                                          size_t*, voq3_eye_info*, size_t, void*, size_t,
                                          const voq3_params*, const voq3_images*);
void SetEngineExtractForTest(EngineExtractFunction function);

}  // namespace quorvel
