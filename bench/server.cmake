# Capture server: an XML command's round trip on loopback against a bare TCP echo of the same bytes.
add_executable(bench_server ${CMAKE_CURRENT_LIST_DIR}/server.cpp)
target_link_libraries(bench_server PRIVATE vdmservice_core fake_quorvel_sdk benchmark::benchmark)
