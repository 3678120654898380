# bench_inflate: the engine's extraction of deflated members against zlib's
# inflate and crc32 over the same streams (zlib level 6 and zip -9, made at
# run time), and Identify's cost against one memchr pass. A plain timed
# program (one run prints everything); not run by ctest.
add_executable(bench_inflate ${CMAKE_CURRENT_LIST_DIR}/zip_inflate_bench.cpp)
target_link_libraries(bench_inflate PRIVATE vl_packers vl_core vl_platform ZLIB::ZLIB Threads::Threads)
