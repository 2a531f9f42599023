# Capture SDK, resident memory: a host of the shipped library on the simulated scanner, one thread
# over hundreds of captures and four threads under device faults, against the host's size before
# it loads the library (VDM_MEMORY_CAPTURES, VDM_MEMORY_CHAOS_SECONDS; about four minutes).
add_executable(bench_sdk_memory ${CMAKE_CURRENT_LIST_DIR}/sdk_memory.cpp)
# The library is loaded at run time: only its C header is compiled in.
target_link_libraries(bench_sdk_memory PRIVATE quorvel_sdk_api vdm_sim benchmark::benchmark
                      Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(bench_sdk_memory PRIVATE
                           QUORVEL_SDK_LIBRARY="$<TARGET_FILE:Quorvel_Enroll_Core>")
add_dependencies(bench_sdk_memory Quorvel_Enroll_Core)
