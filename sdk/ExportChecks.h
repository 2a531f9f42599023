#pragma once
// The argument and state checks of the exports, each in the order its export makes them. They
// return 0 or the export's code; the export logs.

#include "Quorvel_Enroll_Core.h"

namespace quorvel {

// Vendor- and product-ID texts of the accepted product; "" before any product name was accepted.
const char* VendorIdText();
const char* ProductIdText();

// Upper-cased, the name must be exactly "KALDRO"; then the identity texts are set. 0 or -2003.
int CheckProductName(const char* name);

// A null or empty name, or a length of 0: -2001 (not logged).
int CheckProductNameArguments(const char* name, int length);

// Start of a capture: -2025 not initialised; -2023 capturing or a stop in progress; -2025 in
// SDK_STATE_UNINITIALISED or SDK_STATE_LOADED.
int CheckCaptureStartState();

// Quorvel_Enroll_StartCapture: -2028 for a null callback, -2051 for quality outside 1..100.
int CheckStartCaptureArguments(int quality, Quorvel_Enroll_PreviewCallback preview,
                               Quorvel_Enroll_CaptureCompleteCallback complete);

// Quorvel_Enroll_AutoCapture_RD: -2028 for a null preview callback; -2051 for a bound outside
// 1..100 or min above max; -2026 for a null result record (which the capture would write).
int CheckAutoCaptureArguments(int minQuality, int maxQuality,
                              Quorvel_Enroll_PreviewCallback preview, const int32_t* eyeInfo,
                              const ImagePara* images);

}  // namespace quorvel
