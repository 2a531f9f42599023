# Capture SDK: one eye's frame through the SDK's whole frame path (hand-off, raw to processed
# image, BMP, eye information, LEDs, preview, scoring) against a memcpy of the raw frame and the
# image library's work alone.
add_executable(bench_capture ${CMAKE_CURRENT_LIST_DIR}/capture.cpp)
target_link_libraries(bench_capture PRIVATE quorvel_core_testing quorvel_core
                      fake_quorvel_comm eyegen benchmark::benchmark)
