# Carried code: the routine thunk against a direct call, and the macro and
# polymorphic tests over the public sample files against reading them only,
# and the real engine's TestFile over the sample archives' members with and
# without the macro and polymorphic tests.
# Uses the fixtures that tests/engine/core/linker.cmake builds.
add_executable(carried_code_bench ${CMAKE_CURRENT_LIST_DIR}/carried_code_bench.cpp)
target_link_libraries(carried_code_bench PRIVATE vl_core vl_packers vl_platform benchmark::benchmark
                      Threads::Threads)
foreach(_dep linker_fixtures testdb_full-v1)
  if(TARGET ${_dep})
    add_dependencies(carried_code_bench ${_dep})
  endif()
endforeach()
target_compile_definitions(carried_code_bench PRIVATE
  VL_LINKER_FIXTURES="${CMAKE_BINARY_DIR}/tests/engine/core/linker_fixtures"
  VELTO_TESTDATA_DIR="${VELTO_TESTDATA_DIR}"
  VELTO_FULL_DB="${CMAKE_BINARY_DIR}/share/testdb/full-v1/400.vps")
