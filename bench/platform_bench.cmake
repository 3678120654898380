# Platform layer benchmarks: platform_bench links the platform objects.
add_executable(platform_bench ${CMAKE_CURRENT_LIST_DIR}/platform_bench.cpp)
target_link_libraries(platform_bench PRIVATE vl_platform benchmark::benchmark Threads::Threads)
