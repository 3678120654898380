# bench_rar: the engine's RAR listing and extraction (Open, Next, Extract)
# over two public samples against bsdtar -xOf and unar -o -, and Identify
# over programs without a signature against one memchr pass. A plain timed
# program; not run by ctest.
add_executable(bench_rar ${CMAKE_CURRENT_LIST_DIR}/rar_bench.cpp)
target_link_libraries(bench_rar PRIVATE vl_packers vl_core vl_platform Threads::Threads)
target_compile_definitions(bench_rar PRIVATE VELTO_TESTDATA_DIR="${VELTO_TESTDATA_DIR}")
