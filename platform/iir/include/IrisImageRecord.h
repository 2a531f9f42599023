/* iris_image_record: packs one eye image into an ISO/IEC 19794-6 iris image record whose image is
 * a JPEG 2000 (JP2) file, compressed so that the whole record fits a target length.
 *
 * The caller describes the record with a 140-byte input header (multi-byte values little-endian):
 *
 *   0..3    "IIR" and a NUL (required)
 *   12..13  capture device vendor ID        14..15  capture device type ID
 *   16      certification flag              17      number of eyes represented
 *   18      capture device technology (0 unknown, 1 CMOS/CCD)
 *   24..32  capture date and time: year (2), month, day, hour, minute, second, millisecond (2);
 *           all 0xFF when unknown
 *   33      number of quality blocks (0 or 1), then the block: 34 quality score,
 *           35..36 quality algorithm vendor ID, 37..38 quality algorithm ID
 *   40..41  representation number           42      eye label (0 undefined, 1 right, 2 left)
 *   43      image type (1 uncropped, 2 VGA, 3 cropped, 7 cropped and masked)
 *   44..45  image format (10, JPEG 2000 lossy: the only one packed)
 *   46      image properties                48..49  width    50..51  height    52  bit depth
 *   54..55  range (millimetres, 0 unassigned)
 *   56..57  roll angle                      58..59  roll angle uncertainty (0xFFFF undefined)
 *   60..67  iris centre smallest x, largest x, smallest y, largest y
 *   68..71  iris diameter smallest, largest
 *
 * All other bytes are reserved. Width, height and bit depth must match the image.
 *
 * The record written (big-endian, as the standard has it): a 16-byte general header ("IIR", NUL,
 * version "020", NUL, record length, one representation, certification flag, eyes represented),
 * one representation header (52 bytes, and 5 for a quality block), then the JP2 file. With one
 * quality block the image type lies at byte 43 of the record and the image format at byte 44. */
#ifndef IRIS_IMAGE_RECORD_H
#define IRIS_IMAGE_RECORD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    IIR_HEADER_LENGTH = 140,
    IIR_GENERAL_HEADER_LENGTH = 16,
    IIR_REPRESENTATION_HEADER_LENGTH = 52, /* without quality blocks */
    IIR_QUALITY_BLOCK_LENGTH = 5,
    IIR_IMAGE_FORMAT_JPEG2000 = 10
};

enum {
    IIR_SUCCESS = 0,
    IIR_ERR_ARGUMENT = -1,    /* null pointer, bad size, bit depth other than 8 */
    IIR_ERR_HEADER = -2,      /* identifier, image type, quality blocks or sizes wrong */
    IIR_ERR_COMPRESSION = -3, /* compression other than "jp2", or image format not 10 */
    IIR_ERR_ENCODE = -4,      /* the JPEG 2000 encoder failed */
    IIR_ERR_TOO_LARGE = -5,   /* no encoding fits the target length */
    IIR_ERR_MEMORY = -6
};

/* Packs the width x height image (imageSize bytes, bitDepth 8) as described by header with the
 * named compression ("jp2"). Writes the record into out, which must hold targetLength bytes, and
 * its length into *packedLength; never writes past targetLength bytes. 0 or an IIR_ERR_ code; on
 * failure out may hold partial bytes and *packedLength is 0. Reentrant. */
int32_t iirPack(const uint8_t* eyeImage, int32_t width, int32_t height, int32_t bitDepth,
                int32_t imageSize, const uint8_t* header, const char* compression,
                int32_t targetLength, uint8_t* out, int32_t* packedLength);

#ifdef __cplusplus
}
#endif

#endif /* IRIS_IMAGE_RECORD_H */
