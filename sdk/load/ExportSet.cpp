// The library's exported interface: referencing every export here makes the linker take each of
// them from the internal library; the version script keeps everything else local.

#include "Quorvel_Enroll_Core.h"

namespace {

[[gnu::used]] const void* const kExports[] = {
    reinterpret_cast<const void*>(&Quorvel_Enroll_InitDevice_VDM),
    reinterpret_cast<const void*>(&Quorvel_Enroll_IsDeviceConnected),
    reinterpret_cast<const void*>(&Quorvel_Enroll_GetVersion),
    reinterpret_cast<const void*>(&Quorvel_Enroll_RegisterDetectionCallback),
    reinterpret_cast<const void*>(&Quorvel_Enroll_StartCapture),
    reinterpret_cast<const void*>(&Quorvel_Enroll_AutoCapture_RD),
    reinterpret_cast<const void*>(&Quorvel_Enroll_StopCapture),
    reinterpret_cast<const void*>(&Quorvel_Enroll_UninitDevice),
    reinterpret_cast<const void*>(&Quorvel_Enroll_GetErrorDescription),
    reinterpret_cast<const void*>(&Quorvel_Enroll_EnableLogs),
    reinterpret_cast<const void*>(&Quorvel_Enroll_GetImage),
    reinterpret_cast<const void*>(&Quorvel_Enroll_GetDeviceList),
    reinterpret_cast<const void*>(&Quorvel_Enroll_GetSupportedDeviceList),
};

}  // namespace
