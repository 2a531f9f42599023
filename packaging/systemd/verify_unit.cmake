# systemd's own reading of the unit file UNIT. Fails on any complaint, even one systemd-analyze
# only warns about, and when systemd-analyze is missing (the unit would go unchecked).
find_program(analyze systemd-analyze)
if(NOT analyze)
  message(FATAL_ERROR "systemd-analyze not found: install systemd to check ${UNIT}")
endif()
execute_process(COMMAND ${analyze} verify ${UNIT}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify ${UNIT} (exit ${rc}):\n${out}${err}")
endif()
