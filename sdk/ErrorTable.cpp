// Texts of every result code an export can return.

#include "Comm.h"
#include "Quorvel_Enroll_Core.h"

namespace {

// clang-format off
const char* SdkErrorText(int code) {
    // Maps each SDK result code to a string literal with static lifetime, so callers may keep the
    // pointer and must not free it. Going by their texts, the codes fall in groups: -16xx for
    // image processing, -20xx for device, capture and parameter failures, and -30xx for
    // device-handle, CRC, key and serial-number failures.
    switch (code) {
        case 0: return "Success.";
        // Gaps in the numbering, such as -1603, -2018 or -2035, have no case and fall through to
        // the default text.
        case -1601: return "No device found while image process";
        case -1602: return "Memory error while processing image.";
        case -1604: return "Unknown error occured while processing image.";
        case -1605: return "Invalid parameter.";
        case -1606: return "Invalid vendor ID.";
        case -1607: return "Invalid product ID.";
        case -1608: return "Invalid controller ID.";
        case -1609: return "No serial number found for attached device.";
        case -1610: return "Image process not initiazed.";
        case -1611: return "No file found while image process.";
        case -2001: return "Invalid product name length.";
        case -2002: return "Invalid product name.";
        case -2003: return "Failed to get product ID.";
        case -2004: return "Failed to initialize internal communication.";
        case -2005: return "Failed to initialize device.";
        case -2006: return "Failed to get hardware ID.";
        case -2007: return "Failed to register callback.";
        case -2008: return "Failed to create thread.";
        case -2009: return "Failed to create thread for time out monitoring.";
        case -2010: return "Failed to create callback thread.";
        case -2011: return "Failed to start capture.";
        case -2012: return "Failed to stop capture.";
        case -2013: return "Failed to uninit device.";
        case -2014: return "Failed to uninit internal libs.";
        case -2015: return "Failed to restore mfg data.";
        case -2016: return "Failed to get mfg data.";
        case -2017: return "Failed to get FPS data.";
        case -2019: return "Capture timeout.";
        case -2020: return "Failed to allocate memory for sr number.";
        case -2021: return "Failed to get serial number.";
        case -2022: return "Null device info structure received.";
        case -2023: return "Capture already started";
        case -2024: return "Device already initialized.";
        case -2025: return "Device not initialized.";
        case -2026: return "Passed object cannot be null or empty.";
        case -2027: return "Device not connected.";
        case -2028: return "Callback function can not be null.";
        case -2029: return "Failed to create parse array.";
        case -2030: return "Failed to read mfg data from device.";
        case -2031: return "Faile to init device for image process.";
        case -2032: return "Failed to init image process lib.";
        case -2033: return "Failed to get image quality data";
        case -2034: return "Failed to process iris print data.";
        case -2036: return "Failed to set encryption key.";
        case -2040: return "Image format not supported";
        case -2041: return "Template format not supported";
        case -2042: return "Compression ratio invalid";
        case -2044: return "Invalid template version";
        case -2049: return "Exception Occurred";
        case -2050: return "Null Parameter";
        case -2051: return "Bad Quality Iris";
        case -2052: return "Capture iris not found";
        case -2053: return "Device initialized";
        case -2054: return "Failed to get version";
        case -2055: return "Capture Stop";
        case -2058: return "Invalid Device Firmware";
        case -2059: return "K7 Image Not Generated";
        case -2060: return "Hardware Interface Error";
        case -2061: return "Capture Failed [Reconnect Device]";
        // Several -30xx texts nearly repeat earlier ones (-3001 and -1607, -3006 and -1605), so
        // callers must tell these failures apart by code, not by text.
        case -3001: return "Invalid Product ID.";
        case -3002: return "Invalid Vendor ID.";
        case -3003: return "Invalid Device Handle.";
        case -3004: return "CRC validation failed.";
        case -3005: return "CRC Type Faied.";
        case -3006: return "Invalid Parameter.";
        case -3007: return "Key Set Failed.";
        case -3008: return "Encryption Failed.";
        case -3009: return "Decryption Failed";
        case -3010: return "Device Not connected";
        case -3011: return "Corrupted Serial No";
        case -3012: return "Default Serial No";
        case -3013: return "Failed to initialize mfg lib";
        // Any code without a case returns this text rather than null. That includes -1, positive
        // codes and codes below -3013.
        default: return "Unsupported Error.";
    }
}
// clang-format on

}  // namespace

// Returns a non-null C string for every int. The range -99..-2 goes to the communication library
// and every other code goes to the table above. For example, -5 gets the library's text; -1 and
// -100 fall outside the range and get "Unsupported Error."; -1601 gets its table entry.
extern "C" const char* Quorvel_Enroll_GetErrorDescription(int code) {
    // The communication library owns the texts of its codes, including its "not initialised" "".
    if (code >= -99 && code <= -2) {
        // A null from the library becomes "", so this export never returns null. A non-null
        // library text lives as long as the library keeps it, not as long as this table.
        const char* text = CommGetErrorDescription(code);
        return text != nullptr ? text : "";
    }
    // Zero also takes this path, so success is described by the table's "Success." entry.
    return SdkErrorText(code);
}
