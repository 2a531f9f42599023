/* Quorvel_Enroll_Core: the capture SDK's C interface.
 *
 * Every export except Quorvel_Enroll_GetErrorDescription returns a signed 32-bit result: 0 for
 * success, otherwise a code whose text Quorvel_Enroll_GetErrorDescription gives. Codes of the
 * communication library (-1..-99), the image library (-1601..-1611) and the manufacturing-record
 * library (-3001..-3013) pass through unchanged. No exception ever leaves an export. */
#ifndef QUORVEL_ENROLL_CORE_H
#define QUORVEL_ENROLL_CORE_H

#include <stddef.h>
#include <stdint.h>

/* The library is built with hidden visibility; only these functions are exported. */
#define QUORVEL_ENROLL_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define QUORVEL_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define QUORVEL_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Process-wide SDK state (SdkState) ---------------------------------------------------- */
enum {
    SDK_STATE_INITIALISED = 2,
    SDK_STATE_CAPTURING = 3,
    SDK_STATE_STOPPED = 4,
    SDK_STATE_UNINITIALISED = 5,
    SDK_STATE_LOADED = 6
};
typedef int SdkState;

/* ---- Eye selection (IrisPosition) ----------------------------------------------------------- */
enum { IRIS_POSITION_BOTH = 0, IRIS_POSITION_LEFT = 1, IRIS_POSITION_RIGHT = 2 };

/* ---- Image formats of Quorvel_Enroll_GetImage ----------------------------------------------- */
enum {
    QUORVEL_IMAGE_RAW = 0,
    QUORVEL_IMAGE_BMP = 1,
    QUORVEL_IMAGE_JPEG2000 = 2,
    QUORVEL_IMAGE_ISO_TYPE3 = 3,
    QUORVEL_IMAGE_ISO_TYPE7 = 4
};

/* Sizes that cross the interface. */
enum {
    QUORVEL_VERSION_LENGTH = 12,     /* Quorvel_Enroll_GetVersion's buffer */
    QUORVEL_DEVICE_NAME_LENGTH = 12, /* one slot of the device lists */
    QUORVEL_BMP_HEADER_LENGTH = 1078 /* file header + info header + 256-entry palette */
};

/* ---- Result codes -----------------------------------------------------------------------------
 */
enum {
    QUORVEL_SUCCESS = 0,

    /* image library */
    IPL_ERR_NO_DEVICE = -1601,
    IPL_ERR_MEMORY = -1602,
    IPL_ERR_UNKNOWN = -1604,
    IPL_ERR_INVALID_PARAMETER = -1605,
    IPL_ERR_INVALID_VENDOR_ID = -1606,
    IPL_ERR_INVALID_PRODUCT_ID = -1607,
    IPL_ERR_INVALID_CONTROLLER_ID = -1608,
    IPL_ERR_NO_SERIAL_NUMBER = -1609,
    IPL_ERR_NOT_INITIALISED = -1610,
    IPL_ERR_NO_FILE = -1611,

    /* SDK */
    QUORVEL_ERR_INVALID_PRODUCT_NAME_LENGTH = -2001,
    QUORVEL_ERR_INVALID_PRODUCT_NAME = -2002,
    QUORVEL_ERR_GET_PRODUCT_ID = -2003,
    QUORVEL_ERR_INIT_COMM = -2004,
    QUORVEL_ERR_INIT_DEVICE = -2005,
    QUORVEL_ERR_GET_HARDWARE_ID = -2006,
    QUORVEL_ERR_REGISTER_CALLBACK = -2007,
    QUORVEL_ERR_CREATE_THREAD = -2008,
    QUORVEL_ERR_CREATE_TIMEOUT_THREAD = -2009,
    QUORVEL_ERR_CREATE_CALLBACK_THREAD = -2010,
    QUORVEL_ERR_START_CAPTURE = -2011,
    QUORVEL_ERR_STOP_CAPTURE = -2012,
    QUORVEL_ERR_UNINIT_DEVICE = -2013,
    QUORVEL_ERR_UNINIT_LIBS = -2014,
    QUORVEL_ERR_RESTORE_MFG = -2015,
    QUORVEL_ERR_GET_MFG = -2016,
    QUORVEL_ERR_GET_FPS = -2017,
    QUORVEL_ERR_CAPTURE_TIMEOUT = -2019,
    QUORVEL_ERR_SERIAL_MEMORY = -2020,
    QUORVEL_ERR_GET_SERIAL = -2021,
    QUORVEL_ERR_NULL_DEVICE_INFO = -2022,
    QUORVEL_ERR_CAPTURE_ALREADY_STARTED = -2023,
    QUORVEL_ERR_ALREADY_INITIALISED = -2024,
    QUORVEL_ERR_NOT_INITIALISED = -2025,
    QUORVEL_ERR_NULL_OBJECT = -2026,
    QUORVEL_ERR_NOT_CONNECTED = -2027,
    QUORVEL_ERR_NULL_CALLBACK = -2028,
    QUORVEL_ERR_PARSE_ARRAY = -2029,
    QUORVEL_ERR_READ_MFG = -2030,
    QUORVEL_ERR_IPL_DEVICE_INIT = -2031,
    QUORVEL_ERR_IPL_LIB_INIT = -2032,
    QUORVEL_ERR_QUALITY_DATA = -2033,
    QUORVEL_ERR_IRIS_PRINT = -2034,
    QUORVEL_ERR_ENCRYPTION_KEY = -2036,
    QUORVEL_ERR_IMAGE_FORMAT = -2040,
    QUORVEL_ERR_TEMPLATE_FORMAT = -2041,
    QUORVEL_ERR_COMPRESSION_RATIO = -2042,
    QUORVEL_ERR_TEMPLATE_VERSION = -2044,
    QUORVEL_ERR_EXCEPTION = -2049,
    QUORVEL_ERR_NULL_PARAMETER = -2050,
    QUORVEL_ERR_BAD_QUALITY = -2051,
    QUORVEL_ERR_IRIS_NOT_FOUND = -2052,
    QUORVEL_ERR_DEVICE_INITIALISED = -2053,
    QUORVEL_ERR_GET_VERSION = -2054,
    QUORVEL_ERR_CAPTURE_STOP = -2055,
    QUORVEL_ERR_JP2_ENCODE = -2056,
    QUORVEL_ERR_JP2_OUTPUT = -2057,
    QUORVEL_ERR_INVALID_FIRMWARE = -2058,
    QUORVEL_ERR_K7_IMAGE = -2059,
    QUORVEL_ERR_HARDWARE_INTERFACE = -2060,
    QUORVEL_ERR_CAPTURE_FAILED_RECONNECT = -2061,

    /* manufacturing-record library */
    MFG_ERR_INVALID_PRODUCT_ID = -3001,
    MFG_ERR_INVALID_VENDOR_ID = -3002,
    MFG_ERR_INVALID_DEVICE_HANDLE = -3003,
    MFG_ERR_CRC_VALIDATION = -3004,
    MFG_ERR_CRC_TYPE = -3005,
    MFG_ERR_INVALID_PARAMETER = -3006,
    MFG_ERR_KEY_SET = -3007,
    MFG_ERR_ENCRYPTION = -3008,
    MFG_ERR_DECRYPTION = -3009,
    MFG_ERR_NOT_CONNECTED = -3010,
    MFG_ERR_CORRUPTED_SERIAL = -3011,
    MFG_ERR_DEFAULT_SERIAL = -3012,
    MFG_ERR_INIT = -3013
};

/* ---- Records ----------------------------------------------------------------------------------
 */
#pragma pack(push, 1)

/* One sample format of DeviceInfo; an entry whose formatId is "0" is unused. */
typedef struct SampleFormatInfo {
    char formatId[2];
    char sampleFormatId[25];
    char views[5];
    int32_t width;
    int32_t height;
    int32_t pixelResolution;
} SampleFormatInfo;

/* Caller-owned device-capability record filled by Quorvel_Enroll_InitDevice_VDM. Texts are
 * NUL-terminated within their fields. */
typedef struct DeviceInfo {
    char modality[25];
    char deviceMake[7];
    char deviceModel[12];
    char hardwareRev[5];
    char firmwareRev[13];
    char serialNumber[13];
    uint8_t detection;
    uint8_t video;
    uint8_t autoCapture;
    uint8_t disableAutoCapture;
    uint8_t userFeedback;
    uint8_t graphicalFeedback;
    char videoFormatId[3];
    int32_t biometricPosition;
    int32_t videoWidth;
    int32_t videoHeight;
    char pixelFormat[12];
    int32_t pixelResolution;
    SampleFormatInfo sampleFormats[5];
} DeviceInfo;

#pragma pack(pop)

/* One eye's result; the callbacks deliver two of them (left first) as int32_t[8]. */
typedef struct EyeInfo {
    int32_t quality;
    int32_t x;
    int32_t y;
    int32_t radius;
} EyeInfo;

/* Image record of both eyes. A length of 0 means the eye has no image. */
typedef struct ImagePara {
    uint8_t* LeftImageBuffer;
    int32_t LeftImageBufferLen;
    uint8_t* RightImageBuffer;
    int32_t RightImageBufferLen;
} ImagePara;

QUORVEL_STATIC_ASSERT(sizeof(SampleFormatInfo) == 44, "SampleFormatInfo is 44 bytes");
QUORVEL_STATIC_ASSERT(offsetof(SampleFormatInfo, sampleFormatId) == 2, "layout");
QUORVEL_STATIC_ASSERT(offsetof(SampleFormatInfo, views) == 27, "layout");
QUORVEL_STATIC_ASSERT(offsetof(SampleFormatInfo, width) == 32, "layout");
QUORVEL_STATIC_ASSERT(offsetof(SampleFormatInfo, height) == 36, "layout");
QUORVEL_STATIC_ASSERT(offsetof(SampleFormatInfo, pixelResolution) == 40, "layout");

QUORVEL_STATIC_ASSERT(sizeof(DeviceInfo) == 332, "DeviceInfo is 332 bytes");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, deviceMake) == 25, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, deviceModel) == 32, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, hardwareRev) == 44, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, firmwareRev) == 49, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, serialNumber) == 62, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, detection) == 75, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, graphicalFeedback) == 80, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, videoFormatId) == 81, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, biometricPosition) == 84, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, videoWidth) == 88, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, videoHeight) == 92, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, pixelFormat) == 96, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, pixelResolution) == 108, "layout");
QUORVEL_STATIC_ASSERT(offsetof(DeviceInfo, sampleFormats) == 112, "layout");

QUORVEL_STATIC_ASSERT(sizeof(EyeInfo) == 16, "EyeInfo is four int32");
QUORVEL_STATIC_ASSERT(offsetof(ImagePara, LeftImageBufferLen) == sizeof(void*), "layout");
QUORVEL_STATIC_ASSERT(offsetof(ImagePara, RightImageBuffer) == 2 * sizeof(void*), "layout");
QUORVEL_STATIC_ASSERT(offsetof(ImagePara, RightImageBufferLen) == 3 * sizeof(void*), "layout");

/* ---- Callbacks ---------------------------------------------------------------------------------
 * The pointers are valid only while the callback runs; copy what you keep, never free them. */

/* code 0 per processed frame (preview records), or -2060 / -2061 with both pointers null. */
typedef void (*Quorvel_Enroll_PreviewCallback)(int code, const int32_t eyeInfo[8],
                                               const ImagePara* images);
/* At most once per Quorvel_Enroll_StartCapture: 0 with the best images, or -2019 (timeout) with
 * both pointers null. A capture stopped by the caller or by a hardware error ends without it. */
typedef void (*Quorvel_Enroll_CaptureCompleteCallback)(int code, const int32_t eyeInfo[8],
                                                       const ImagePara* images);
/* deviceName "KALDRO", connected 1 (plugged in) or 0 (removed), reserved 0. */
typedef void (*Quorvel_Enroll_DetectionCallback)(const char* deviceName, int connected,
                                                 int reserved);

/* ---- Exports ----------------------------------------------------------------------------------
 */

/* Brings the connected units up and fills *deviceInfo; *connected receives the IrisPosition of the
 * units found. reserved is not used. */
QUORVEL_ENROLL_API int Quorvel_Enroll_InitDevice_VDM(int reserved, const char* productName,
                                                     int productNameLength, DeviceInfo* deviceInfo,
                                                     int* connected);
/* 0 with *connected = IrisPosition of the units present, or a code. */
QUORVEL_ENROLL_API int Quorvel_Enroll_IsDeviceConnected(int reserved, const char* productName,
                                                        int productNameLength, int* connected);
/* Copies "1.0" into version (QUORVEL_VERSION_LENGTH bytes); -2026 for null. */
QUORVEL_ENROLL_API int Quorvel_Enroll_GetVersion(char* version);
/* 0, or -2028 for null. */
QUORVEL_ENROLL_API int Quorvel_Enroll_RegisterDetectionCallback(
    Quorvel_Enroll_DetectionCallback callback);
/* quality 1..100, timeoutMs 0 = none, eyes an IrisPosition. Returns at once. */
QUORVEL_ENROLL_API int Quorvel_Enroll_StartCapture(int quality, int timeoutMs,
                                                   Quorvel_Enroll_PreviewCallback preview,
                                                   Quorvel_Enroll_CaptureCompleteCallback complete,
                                                   int eyes);
/* Runs a capture to its end (timeoutMs raised to at least 10000) and returns its result. */
QUORVEL_ENROLL_API int Quorvel_Enroll_AutoCapture_RD(int minQuality, int maxQuality,
                                                     int requiredScore, int timeoutMs,
                                                     Quorvel_Enroll_PreviewCallback preview,
                                                     int32_t eyeInfo[8], ImagePara* images,
                                                     int eyes);
QUORVEL_ENROLL_API int Quorvel_Enroll_StopCapture(void);
QUORVEL_ENROLL_API int Quorvel_Enroll_UninitDevice(void);
/* Text of any code; never null, valid for the life of the process. */
QUORVEL_ENROLL_API const char* Quorvel_Enroll_GetErrorDescription(int code);
/* enable 0 off, 1 on; -1 for another value. */
QUORVEL_ENROLL_API int Quorvel_Enroll_EnableLogs(int enable, const char* directory);
/* Fills the caller's buffers from the last completed capture in a QUORVEL_IMAGE_* format, for each
 * eye that has an image. Buffer per eye: width x height bytes (raw, JPEG 2000), width x height +
 * QUORVEL_BMP_HEADER_LENGTH (BMP), 3500 bytes (ISO records). -2052 without a completed capture.
 * An eye that fails gets length 0, and the first failing eye's code is the result. */
QUORVEL_ENROLL_API int Quorvel_Enroll_GetImage(ImagePara* images, int format);
/* names: QUORVEL_DEVICE_NAME_LENGTH-byte slots, or null to ask only for *count. */
QUORVEL_ENROLL_API int Quorvel_Enroll_GetDeviceList(char* names, int* count);
QUORVEL_ENROLL_API int Quorvel_Enroll_GetSupportedDeviceList(char* names, int* count);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_ENROLL_CORE_H */
