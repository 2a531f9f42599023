# Sample channel: building and encoding a two-eye reply against a memcpy of the same bytes.
add_executable(bench_sample ${CMAKE_CURRENT_LIST_DIR}/sample.cpp)
target_link_libraries(bench_sample PRIVATE vdmservice_formats benchmark::benchmark)
