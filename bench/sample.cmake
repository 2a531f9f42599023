# Sample channel: building and encoding a two-eye reply against a memcpy of the same bytes.
add_executable(bench_sample ${CMAKE_CURRENT_LIST_DIR}/sample.cpp
  ${CMAKE_SOURCE_DIR}/service/SampleCodec.cpp ${CMAKE_SOURCE_DIR}/service/IsoRecord.cpp)
target_include_directories(bench_sample PRIVATE ${CMAKE_SOURCE_DIR}/service)
target_link_libraries(bench_sample PRIVATE vdm_ber filelogger benchmark::benchmark)
