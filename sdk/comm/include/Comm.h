#pragma once
// The communication library: the capture SDK's only way to the scanner's two USB camera units.
// It is compiled into the SDK's shared library; these functions are internal to it, not exports.
// Every function but CommGetErrorDescription returns 0 or a negative code of the table below.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One frame's pixels without the 512-byte frame header: 1280 x 720 8-bit pixels, row after row,
// top row first. The library owns the bytes; they are valid until the callback returns.
typedef struct CommFrame {
    uint8_t* data;
    int32_t length;
} CommFrame;

// Events: 0 a frame of unit `eye` (1 left, 2 right); -5 that unit is lost (frame null); -55 that
// unit's transfers failed more than 10 times in a row, both units stop (frame null). `busy` is
// always 0. Always called on a thread of the library's own.
typedef void (*CommCallback)(int busy, int event, CommFrame* frame, int eye);

enum {
    COMM_EVENT_FRAME = 0,
    COMM_EVENT_UNIT_LOST = -5,
    COMM_EVENT_WAIT_FAILED = -55,
};

// Result codes. Texts through CommGetErrorDescription.
enum {
    COMM_SUCCESS = 0,
    COMM_ERR_INVALID_PARAMETER = -1,
    COMM_ERR_INVALID_HANDLE = -2,
    COMM_ERR_TIMEOUT = -3,
    COMM_ERR_NOT_ALLOWED = -4,
    COMM_ERR_HARDWARE = -5,
    COMM_ERR_NO_MEMORY = -6,
    COMM_ERR_NOT_INITIALIZED = -7,
    COMM_ERR_NOT_CONNECTED = -8,
    COMM_ERR_LEFT_INIT = -9,
    COMM_ERR_RIGHT_INIT = -10,
    COMM_ERR_DEVICE_NOT_CONNECTED = -11,
    COMM_ERR_NOT_READY = -12,
    COMM_ERR_BAD_SIDE = -13,
    COMM_ERR_CAPTURE_RUNNING = -31,
    COMM_ERR_START_FAILED = -32,
    COMM_ERR_STOP_FAILED = -33,
    COMM_ERR_MFG_PRIMARY_READ = -41,
    COMM_ERR_MFG_BACKUP_READ = -42,
    COMM_ERR_MFG_PRIMARY_WRITE = -43,
    COMM_ERR_BAD_LEVEL = -52,
    COMM_ERR_DUTY_CYCLE = -53,
    COMM_ERR_VIS_FREQUENCY = -54,
    COMM_ERR_WAIT_FAILED = -55,
};

// Library lifetime: creates / destroys the one device handler (run at SDK load and unload).
int32_t CommInitLibrary(void);
int32_t CommUninitLibrary(void);

// type 0 off, 1 -> level 1, 2 -> 2, 3 -> 5, other -> 1; directory null clears it.
int32_t CommEnableLogs(int type, const char* directory);
// Writes "1.0.0.22" (needs at least 12 bytes).
int32_t CommGetVersion(char* out);
// The code's text; "" while the library is not initialised. Constant, valid for the process.
const char* CommGetErrorDescription(int code);

// Presence scan: *connected = 0 both, 1 left only, 2 right only; -11 when no unit is found.
int32_t CommIsDeviceConnected(int reserved, const char* vendorId, const char* productId,
                              int* connected);
// How often each unit's presence has changed: absent, or present at a place on the bus (bus
// number and device address, where the platform gives them), as the presence scans saw it, and
// as hot-plug events saw the unit leave and a unit come back. A unit present at two polls with a
// new count was unplugged and plugged in again between them.
int32_t CommGetPresenceChanges(uint32_t* leftChanges, uint32_t* rightChanges);
// Called on a thread of the library's own when the platform announces a scanner unit arriving or
// leaving, so that presence can be polled at once; null stops the calls. Platforms without
// hot-plug events never call it.
typedef void (*CommPresenceCallback)(void);
int32_t CommRegisterPresenceCallback(CommPresenceCallback callback);
// *connected: selection on entry (0 both, 1 left, 2 right), the units brought up on return.
int32_t CommInitDevice(int reserved, const char* vendorId, const char* productId, int mode,
                       int* connected);
// Registers the address of a variable holding the callback; the variable is read at every event.
int32_t CommRegisterCallback(CommCallback* holder);

// Manufacturing record of unit `eye` (1 or 2): buffer of 256 bytes.
int32_t CommGetMFGData(uint8_t* buffer, uint32_t* length, int eye);
int32_t CommRestoreMFGData(int eye);
// The unit's backup record (256 bytes), read as CommGetMFGData reads the primary; nothing is
// written. Lets the SDK check the backup before CommRestoreMFGData copies it over the primary.
int32_t CommGetMFGBackupData(uint8_t* buffer, uint32_t* length, int eye);

int32_t CommSetIRLed(int level, int eye);
int32_t CommSetVISLed(int level, int eye, int firmwareFlag);
int32_t CommAdjustVISLedFrequency(int level, int eye);

// eyes: 0 both, 1 left, 2 right.
int32_t CommStartCapture(int eyes);
int32_t CommStopCapture(void);
int32_t CommCloseDevice(void);

// The text of a communication-library code (-1..-99) whatever the library's state; for the
// SDK's own table. CommGetErrorDescription is this plus the "not initialised" rule.
const char* CommErrorText(int code);

#ifdef __cplusplus
}
#endif
