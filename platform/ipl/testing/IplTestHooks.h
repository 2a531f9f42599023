#pragma once
// Test-only control of the image library: a hook that answers iplIRISGetEyeInfo in place of the
// eye finder, so tests can script exact quality and measure sequences. Not used by the SDK.

#include "IPL_Kaldro.h"

extern "C" {

// Returns non-zero when it has filled *info; 0 lets the eye finder run. Called on the caller's
// thread, possibly on two threads at once.
typedef int (*IplEyeInfoHook)(const uint8_t* processed, int32_t imageWidth, int32_t imageHeight,
                              IplEyeInfo* info, void* context);

// Installs the hook (null removes it).
void iplTestSetEyeInfoHook(IplEyeInfoHook hook, void* context);

// Forgets the library and device initialisation.
void iplTestResetInit(void);
}
