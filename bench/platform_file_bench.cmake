# CGenericFile benchmarks, linked into platform_bench (this file sorts after
# platform_bench.cmake, which makes the target).
if(TARGET platform_bench)
  target_sources(platform_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/generic_file_bench.cpp)
  target_link_libraries(platform_bench PRIVATE ZLIB::ZLIB)
endif()
