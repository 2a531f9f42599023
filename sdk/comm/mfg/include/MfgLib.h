/* Manufacturing-record library: deciphers, checks and parses a scanner unit's 256-byte EEPROM
 * record into MFGInfo. Process-wide state; the SDK calls it from its device bring-up only.
 * Results are 0 or the library's codes -3001..-3013 (texts in the SDK's error table); MfgInit
 * returns 1 when the product is not on the bus. */
#ifndef MFG_LIB_H
#define MFG_LIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MFG_RECORD_LENGTH = 256, MFG_MAX_PAYLOAD_LENGTH = 250, MFG_RECORD_KEY_LENGTH = 10 };

#pragma pack(push, 1)
/* The parsed record: texts one longer than their field (NUL-terminated), single characters as
 * the byte and a NUL, decimal fields as int32 or float. */
typedef struct MFGInfo {
    char headerText[13];
    char vendorIdText[5];
    char productIdText[5];
    char serialNumber[11];
    char firmwareVersion[13];
    char infoTextA[11];
    char infoTextB[11];
    char infoTextC[11];
    char makerText[7];
    char modelText[11];
    int32_t rawWidth;
    int32_t rawHeight;
    int32_t imageWidth;
    int32_t imageHeight;
    int32_t calibration1;
    int32_t calibration2;
    int32_t calibration3;
    int32_t calibration4;
    char flagCharA[2];
    int32_t numberA;
    int32_t numberB;
    int32_t pixelResolution;
    char flagCharB[2];
    float decimalA;
    float decimalB;
    char infoTextD[7];
    char longText[65];
    char flagCharC[2];
    char infoTextE[11];
    char infoTextF[7];
} MFGInfo;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(MFGInfo) == 246, "MFGInfo is 246 packed bytes");
#else
_Static_assert(sizeof(MFGInfo) == 246, "MFGInfo is 246 packed bytes");
#endif

/* 0 and ready when a USB device with these IDs (four hex digits, any case) is present, else 1. */
int MfgInit(const char* vendorIdText, const char* productIdText);
/* Clears the record key, the key-active flag and the ready flag; 0. */
int MfgUnInit(void);
/* Activates the configured record key of the product ("3100"); key and keyLength are not used
 * for that product. -3010 not ready, -3006 null product, -3001 other product, -3007 when the
 * configured key cannot be read. */
int SetEncryptionKey(const uint8_t* key, int keyLength, const char* productIdText);
/* Deciphers `record` (length bytes, 1..256) in place, verifies it against the caller's IDs and
 * model and parses it into *out, which is written only on success. versionText is required but
 * not used. */
int GetMFGProcess(uint8_t* record, unsigned length, MFGInfo* out, const char* vendorIdText,
                  const char* productIdText, const char* versionText, const char* modelText);

#ifdef __cplusplus
}
#endif

#endif /* MFG_LIB_H */
