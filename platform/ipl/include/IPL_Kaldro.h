/* IPL_Kaldro: the scanner's image-processing library as the capture SDK calls it.
 *
 * Every function returns 0 on success or a negative code in -1601..-1611; it never returns a
 * positive value, because the SDK negates positive codes. Apart from the library and device
 * initialisation, the functions keep no mutable shared state, so both eyes' frame threads and an
 * image request may be inside the library at once. */
#ifndef IPL_KALDRO_H
#define IPL_KALDRO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    IPL_SUCCESS = 0,
    IPL_NO_DEVICE = -1601,
    IPL_MEMORY_ERROR = -1602,
    IPL_UNKNOWN_ERROR = -1604,
    IPL_INVALID_PARAMETER = -1605,
    IPL_INVALID_VENDOR_ID = -1606,
    IPL_INVALID_PRODUCT_ID = -1607,
    IPL_INVALID_CONTROLLER_ID = -1608,
    IPL_NO_SERIAL_NUMBER = -1609,
    IPL_NOT_INITIALISED = -1610,
    IPL_NO_FILE = -1611
};

/* Size of the BMP file header, info header and 256-entry grey palette before the pixel rows. */
enum { IPL_BMP_HEADER_LENGTH = 1078 };

/* The library's measurements of one processed image: twelve int32. */
typedef struct IplEyeInfo {
    int32_t x;         /* [0] eye (pupil) centre column */
    int32_t y;         /* [1] eye centre row */
    int32_t size;      /* [2] iris diameter in pixels */
    int32_t pupilSize; /* [3] pupil diameter in pixels */
    int32_t irisX;     /* [4] iris centre column */
    int32_t irisY;     /* [5] iris centre row */
    int32_t pupilGrey; /* [6] mean grey of the pupil */
    int32_t irisGrey;  /* [7] mean grey of the iris ring */
    int32_t focus;     /* [8] edge sharpness of the pupil boundary, 0..100 */
    int32_t measure;   /* [9] mean brightness of the image, 0..255 */
    int32_t reserved;  /* [10] always 0 */
    int32_t quality;   /* [11] 1..100 for a usable eye, 0 or less for none */
} IplEyeInfo;

/* Once per unit: the unit's raw frame size. Idempotent. */
int32_t iplLibInit(int32_t rawWidth, int32_t rawHeight);

/* Once per unit after iplLibInit: the scanner's USB vendor and product IDs. Idempotent. */
int32_t iplDeviceInit(int32_t vendorId, int32_t productId);

/* How a raw frame maps onto the processed image: the centred window of the raw frame that has the
 * processed image's aspect ratio (for 1280 x 720 -> 640 x 480: 960 x 720 at column 160, row 0) is
 * scaled to imageWidth x imageHeight, each processed pixel the area average of the raw pixels it
 * covers. Processed point (x, y) lies at raw (cropX + x * cropWidth / imageWidth, cropY + y *
 * cropHeight / imageHeight), both measured from pixel corners. */
typedef struct IplRawMapping {
    int32_t cropX;
    int32_t cropY;
    int32_t cropWidth;
    int32_t cropHeight;
} IplRawMapping;

/* The mapping for the given sizes; IPL_INVALID_PARAMETER for non-positive sizes or a null out. */
int32_t iplGetRawMapping(int32_t rawWidth, int32_t rawHeight, int32_t imageWidth,
                         int32_t imageHeight, IplRawMapping* out);

/* Turns one rawWidth x rawHeight 8-bit frame into the imageWidth x imageHeight processed image
 * by the mapping above. The calibration values, flag and angle are accepted and do not change the
 * result. */
int32_t iplProcessRawImage(const uint8_t* raw, uint8_t* processed, int32_t rawWidth,
                           int32_t rawHeight, int32_t calibration1, int32_t calibration2,
                           int32_t calibration3, int32_t calibration4, int32_t imageWidth,
                           int32_t imageHeight, uint8_t flag, int32_t angle);

/* Writes imageWidth x imageHeight + IPL_BMP_HEADER_LENGTH bytes: an 8-bit palettised BMP file,
 * grey palette, rows bottom first. Height comes before width. The width must be a multiple of 4,
 * since the caller's buffer has no room for row padding. */
int32_t iplConvertRawToBmp(const uint8_t* processed, uint8_t* bmp, int32_t imageHeight,
                           int32_t imageWidth, int32_t mode);

/* Finds pupil and iris in a processed image and fills *info; a frame without a usable eye gives
 * quality 0 with zero geometry and still reports its measure. */
int32_t iplIRISGetEyeInfo(const uint8_t* processed, int32_t imageWidth, int32_t imageHeight,
                          int32_t pixelResolution, int32_t mode, int32_t flags, IplEyeInfo* info);

#ifdef __cplusplus
}
#endif

#endif /* IPL_KALDRO_H */
