# bench_update: the update job's fetch and signature check of a 50 MB
# database from nginx against curl plus openssl (a timed command).
add_executable(bench_update ${CMAKE_CURRENT_SOURCE_DIR}/update_bench.cpp)
target_include_directories(bench_update PRIVATE ${CMAKE_SOURCE_DIR}/tests/common/net)
target_link_libraries(bench_update PRIVATE vlcommon GTest::gtest)
target_compile_definitions(bench_update PRIVATE VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
