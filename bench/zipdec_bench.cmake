# ZIP decoder benchmarks: our inflate (with the CRC-32 check extraction does)
# against zlib's inflate and crc32 over the same raw deflate streams.
add_executable(bench_zipdec ${CMAKE_CURRENT_LIST_DIR}/zipdec_bench.cpp)
target_link_libraries(bench_zipdec PRIVATE vl_packers vl_core vl_platform benchmark::benchmark ZLIB::ZLIB
                      Threads::Threads)
