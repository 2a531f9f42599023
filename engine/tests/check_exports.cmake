# The shared library must show exactly the nine functions of its public C header.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [TDBRVW] [^\n]+" lines "${out}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-f]+ [TDBRVW] " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected voq3_compare voq3_deserialize_features voq3_extract_features
  voq3_extract_features_with_images voq3_get_deserialized_features_size
  voq3_get_extraction_working_set_size voq3_get_features_version voq3_get_max_features_size
  voq3_get_version)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported: ${names}")
endif()
