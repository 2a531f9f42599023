# Image library: one eye's frame (processing, BMP, eye finder) against a memcpy of the raw frame.
add_executable(bench_ipl ${CMAKE_CURRENT_LIST_DIR}/ipl.cpp)
target_link_libraries(bench_ipl PRIVATE ipl_kaldro eyegen benchmark::benchmark)
