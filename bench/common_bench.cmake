# Common library benchmarks: mutex take/release against raw pthread calls,
# directory listing against a readdir+lstat loop, wildcard matching against
# fnmatch(3).
add_executable(common_bench ${CMAKE_CURRENT_LIST_DIR}/common_bench.cpp)
target_link_libraries(common_bench PRIVATE vlcommon benchmark::benchmark Threads::Threads)
