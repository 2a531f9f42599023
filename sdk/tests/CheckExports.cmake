# The shared library must export exactly the SDK's 13 functions.
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(expected
  Quorvel_Enroll_AutoCapture_RD Quorvel_Enroll_EnableLogs Quorvel_Enroll_GetDeviceList
  Quorvel_Enroll_GetErrorDescription Quorvel_Enroll_GetImage Quorvel_Enroll_GetSupportedDeviceList
  Quorvel_Enroll_GetVersion Quorvel_Enroll_InitDevice_VDM Quorvel_Enroll_IsDeviceConnected
  Quorvel_Enroll_RegisterDetectionCallback Quorvel_Enroll_StartCapture Quorvel_Enroll_StopCapture
  Quorvel_Enroll_UninitDevice)
set(found "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]* +([A-Za-z]) +([^ ]+)$")
    set(kind ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(NOT kind STREQUAL "T")
      message(FATAL_ERROR "unexpected exported symbol ${name} (${kind})")
    endif()
    list(APPEND found ${name})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
