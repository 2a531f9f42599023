# Communication library: frames assembled and delivered per unit with the simulated scanner at
# full speed, against a memcpy of the same bytes.
add_executable(bench_comm ${CMAKE_CURRENT_LIST_DIR}/comm.cpp)
target_link_libraries(bench_comm PRIVATE quorvel_comm vdm_sim benchmark::benchmark)
