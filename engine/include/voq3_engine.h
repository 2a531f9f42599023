/* voq3_engine: iris feature extraction, features blobs and template comparison.
 * Every export returns a signed 32-bit result word: 0 success, 1 "no code", negative errors.
 * The engine keeps no per-call state and never allocates from the heap during extraction:
 * callers hand in a working set and every output buffer. */
#ifndef VOQ3_ENGINE_H
#define VOQ3_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#define VOQ3_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

#define VOQ3_OK 0
#define VOQ3_NO_CODE 1
#define VOQ3_E_OUT_OF_MEMORY ((int32_t)0x80000002)
#define VOQ3_E_INVALID_ARGUMENT ((int32_t)0x80000003)
#define VOQ3_E_ENCODE ((int32_t)0x80000004)
#define VOQ3_E_DECODE ((int32_t)0x80000005)
#define VOQ3_E_MISALIGNED ((int32_t)0x80070147)
#define VOQ3_E_CORRUPT ((int32_t)0x8f100000)

/* voq3_get_version types */
#define VOQ3_VERSION_ENGINE 1
#define VOQ3_VERSION_FEATURES 2

/* sizeParameter 121..199 selects the fine mode (15 MiB working set), 200..339 the coarse mode
 * (8 MiB); parameter2 must be 1..16 for voq3_compare; parameter0 is not read. */
typedef struct voq3_params {
    int32_t parameter0;
    int32_t sizeParameter;
    int32_t parameter2;
} voq3_params;

/* Pixels of the input image; diameters are twice the radii. */
typedef struct voq3_eye_info {
    int32_t irisX;
    int32_t irisY;
    int32_t irisDiameter;
    int32_t pupilX;
    int32_t pupilY;
    int32_t pupilDiameter;
    int32_t quality;
    int32_t sharpness;
} voq3_eye_info;

/* Output eye images, width x height bytes each, no row padding; a null buffer is not rendered.
 * When a buffer is given, the size must fit 640 x 480 or 480 x 640. */
typedef struct voq3_images {
    int32_t width;
    int32_t height;
    uint8_t* crop;
    uint8_t* maskedCrop;
} voq3_images;

typedef struct voq3_version {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t date; /* yyyymmdd */
} voq3_version;

/* Version record inside a template; patch counts only when has_patch is set. */
typedef struct voq3_version_record {
    uint32_t major;
    uint32_t minor;
    uint8_t has_patch;
    uint8_t reserved[3];
    uint32_t patch;
    uint32_t date; /* yyyymmdd */
} voq3_version_record;

/* In-memory template: 1608 bytes, 8-byte aligned, caller-owned, holds no pointers and may be
 * copied as bytes. Filled only by voq3_deserialize_features; the guard words mark an object that
 * a read has completed, and the code is kept masked. */
typedef struct __attribute__((aligned(8))) voq3_deserialized_features {
    uint32_t headGuard[2];
    uint8_t code[1424]; /* eleven masked 128-byte blocks, then the 16-byte tag */
    uint8_t maskSeed[128];
    voq3_version_record engineVersion;
    voq3_version_record featuresVersion;
    uint32_t tailGuard[2];
} voq3_deserialized_features;

VOQ3_API int32_t voq3_get_version(int32_t type, voq3_version* out, size_t outSize);
VOQ3_API int32_t voq3_get_max_features_size(size_t* out);
VOQ3_API int32_t voq3_get_extraction_working_set_size(size_t* out, const voq3_params* params);
VOQ3_API int32_t voq3_get_deserialized_features_size(size_t* out);

VOQ3_API int32_t voq3_extract_features_with_images(
    const uint8_t* image, int32_t width, int32_t height, uint8_t* features, size_t featuresSize,
    size_t* featuresLength, voq3_eye_info* eyeInfo, size_t eyeInfoSize, void* workingSet,
    size_t workingSetSize, const voq3_params* params, const voq3_images* images);
VOQ3_API int32_t voq3_extract_features(const uint8_t* image, int32_t width, int32_t height,
                                       uint8_t* features, size_t featuresSize,
                                       size_t* featuresLength, voq3_eye_info* eyeInfo,
                                       size_t eyeInfoSize, void* workingSet, size_t workingSetSize,
                                       const voq3_params* params);

VOQ3_API int32_t voq3_deserialize_features(const uint8_t* blob, size_t blobSize,
                                           voq3_deserialized_features* object, size_t objectSize);
VOQ3_API int32_t voq3_get_features_version(const voq3_deserialized_features* object, int32_t type,
                                           voq3_version* out, size_t outSize);
/* Score 0 (no match) or 101..4500. Not symmetric: a's code is rotated against b's. */
VOQ3_API int32_t voq3_compare(const voq3_deserialized_features* a,
                              const voq3_deserialized_features* b, const voq3_params* params,
                              int32_t* score);

#ifdef __cplusplus
}
#endif

#endif /* VOQ3_ENGINE_H */
