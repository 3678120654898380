# Scan driver benchmarks: members through temporary files against memory,
# a large object before and after the first find, a scan against cat(1).
add_executable(bench_core_scan ${CMAKE_CURRENT_LIST_DIR}/core_scan_bench.cpp)
target_link_libraries(bench_core_scan PRIVATE vl_core vl_packers vl_platform benchmark::benchmark Threads::Threads)
