# Pattern automata: matching speed over random data and word text with
# 1k, 10k and 60k records, the crafted backtracking input, a dependent
# 256-entry table walk over the same bytes as a baseline, and the build.
add_executable(pattern_bench ${CMAKE_CURRENT_LIST_DIR}/pattern_bench.cpp)
target_link_libraries(pattern_bench PRIVATE vl_core vl_packers vl_platform benchmark::benchmark Threads::Threads)
