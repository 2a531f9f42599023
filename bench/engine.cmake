# Template comparison speed against the bit-by-bit reference; extraction speed against the
# working-set wipes.
add_executable(bench_engine ${CMAKE_CURRENT_LIST_DIR}/engine.cpp)
target_link_libraries(bench_engine PRIVATE voq3_engine voq3_testing eyegen benchmark::benchmark ${CMAKE_DL_LIBS})
