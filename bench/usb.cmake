# USB backends: frames per second per unit through libusb on emulated units (umockdev), and
# processor time per frame, against the simulated scanner's backend in the same run.
add_executable(bench_usb ${CMAKE_CURRENT_LIST_DIR}/usb.cpp)
target_link_libraries(bench_usb PRIVATE quorvel_comm usb_emulated_bus vdm_sim benchmark::benchmark
                      GTest::gtest)
