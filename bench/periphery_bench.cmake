# Log writer and request service: Logger::Write against one write(2) per
# line to an O_APPEND file, and requests through SendRequest and the server
# against a bare one-thread socket loop; prints each ratio.
add_executable(bench_periphery ${CMAKE_CURRENT_LIST_DIR}/periphery_bench.cpp)
target_link_libraries(bench_periphery PRIVATE vl_platform benchmark::benchmark Threads::Threads)
