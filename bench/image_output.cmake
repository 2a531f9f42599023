# Capture SDK image output: each GetImage format for one eye, and the work that bounds each (the
# mirror copy, the BMP, the JPEG 2000 encoder, the engine's eye images, the record packer), against
# a memcpy of the image.
add_executable(bench_image_output ${CMAKE_CURRENT_LIST_DIR}/image_output.cpp)
target_link_libraries(bench_image_output PRIVATE quorvel_core_testing quorvel_core
                      fake_quorvel_comm eyegen benchmark::benchmark)
