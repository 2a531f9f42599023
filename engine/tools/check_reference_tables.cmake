# Fails unless TOOL (voq3_reference_tables) writes exactly FILE (stages/ReferenceCodes.cpp).
execute_process(COMMAND ${TOOL} OUTPUT_VARIABLE generated ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TOOL} failed (${result}): ${errors}")
endif()
file(READ ${FILE} checked_in)
if(NOT generated STREQUAL checked_in)
  file(WRITE ReferenceCodes.generated.cpp "${generated}")
  execute_process(COMMAND diff -u ${FILE} ReferenceCodes.generated.cpp)
  message(FATAL_ERROR "${FILE} is not what ${TOOL} writes (diff above); regenerate it with\n"
                      "  ${TOOL} > ${FILE}")
endif()
