// Texts of the communication library's result codes.

#include "Comm.h"

// Each code maps to a fixed string literal that the caller must not free. Codes not listed, such
// as positive values or -20 through -30, fall to the default text.
extern "C" const char* CommErrorText(int code) {
    switch (code) {
        // Zero is the success code that every entry point returns on its normal path.
        case 0:
            return "Operation completed successfully.";
        case -1:
            return "Invalid parameter.";
        case -2:
            return "Invalid handle parameter.";
        case -3:
            return "Time-out occurred.";
        case -4:
            return "Operation is Not allowed.";
        case -5:
            return "Hardware interface error.";
        case -6:
            return "Memory allocation failed.";
        // CommInitLibrary returns -7 only after an exception, even if the handler was already
        // stored.
        case -7:
            return "Communication Library is not initialized.";
        case -8:
            return "Device is not connected.";
        case -9:
            return "Left Iris device init failed.";
        case -10:
            return "Right Iris device init failed.";
        // This text is the same as for -8. CommIsDeviceConnected returns -11 when its check
        // throws.
        case -11:
            return "Device is not connected.";
        // CommStartCapture returns -12 when the selected units are not ready.
        case -12:
            return "Device Not initialize before capture";
        case -13:
            return "Iris side is Not supported.";
        case -14:
            return "Failed to get device count.";
        case -15:
            return "Failed to get device Descriptor.";
        case -16:
            return "Failed to get device using handler.";
        case -17:
            return "Failed to get config descriptor.";
        case -18:
            return "Failed no end point found above 0x80 value.";
        case -19:
            return "Failed to claim both Iris Sensors.";
        // CommStartCapture returns this when either side is already streaming.
        case -31:
            return "Start Capture is already in-progress.";
        // CommStartCapture returns -32 only after catching an exception.
        case -32:
            return "Start Capture is failed.";
        case -33:
            return "stop capture is failed";
        case -41:
            return "Failed to get device manufacturing data from Primary location.";
        case -42:
            return "Failed to get device manufacturing data from Secondary location.";
        case -43:
            return "Failed to set device manufacturing data on Primary location.";
        case -44:
            return "Failed to set device manufacturing data on Primary location.";
        case -51:
            return "Failed to update LED.";
        case -52:
            return "Invalid Duty Cycle Level.";
        case -53:
            return "Failed to update duty cycle.";
        case -54:
            return "Failed to adjust frequency VIS Led.";
        case -55:
            return "Device Wait transfer failed.";
        // Any unknown code, including one added to the interface without a case here, gets this
        // text.
        default:
            return "Unhandled error occurred. Please contact Torvan Support.";
    }
}
