# bench_gzbz2: the engine's gzip and bzip2 decoding (Open, Next, Extract)
# against gzip -dc and bzip2 -dc over the same files, and a tar listed and
# extracted against tar -xOf. A plain timed program; not run by ctest.
add_executable(bench_gzbz2 ${CMAKE_CURRENT_LIST_DIR}/gzbz2_bench.cpp)
target_link_libraries(bench_gzbz2 PRIVATE vl_packers vl_core vl_platform Threads::Threads)
