# MIME unpacker benchmarks: a 25 MB base64 attachment against base64 -d, and
# mails of many parts and of large encoded-word headers, with their fitted
# growth.
add_executable(bench_mime ${CMAKE_CURRENT_LIST_DIR}/mime_bench.cpp)
target_link_libraries(bench_mime PRIVATE vl_packers vl_core vl_platform benchmark::benchmark Threads::Threads)
