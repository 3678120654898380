# The packed-program round trip: every kind and variant packed by the
# test-side packer (tests/fixtures/mkexe.py) and unpacked through the
# unpacker set must give back the original's load module, relocations and
# start registers.
if(TARGET unpack_dump)
  add_test(NAME ExecRoundTrip
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/peer/exe_roundtrip.py $<TARGET_FILE:unpack_dump>
                   ${CMAKE_BINARY_DIR}/fixtures/exe)
  set_tests_properties(ExecRoundTrip PROPERTIES LABELS packers TIMEOUT 300)
endif()

# End to end through vl_velto: the LZEXE samples found by their original's
# code, and the standard test file packed with every kind.
if(TARGET vl_velto AND TARGET veltoengine AND TARGET velto_sample_db AND TARGET vpsc)
  add_test(NAME ExecEndToEnd
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/exec_e2e.sh $<TARGET_FILE:vl_velto>
                   $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps ${CMAKE_SOURCE_DIR}
                   $<TARGET_FILE:vpsc> ${VELTO_TESTDATA_DIR})
  set_tests_properties(ExecEndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()

# Mutated packed programs behind every stub: in the sanitizer tree a read
# outside the mapped bytes stops the tool.
if(TARGET unpack_dump)
  add_test(NAME ExecFuzz COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/peer/exe_fuzz.py $<TARGET_FILE:unpack_dump> 300)
  set_tests_properties(ExecFuzz PROPERTIES LABELS packers TIMEOUT 600)
endif()

# Identify's cost over ordinary objects and the LZEXE samples against one
# memchr pass, and the samples' unpack times (not run by ctest).
if(benchmark_FOUND)
  add_executable(bench_exec ${CMAKE_CURRENT_SOURCE_DIR}/pack_exec_bench.cpp)
  target_link_libraries(bench_exec PRIVATE vl_packers vl_core vl_platform benchmark::benchmark Threads::Threads)
  target_compile_definitions(bench_exec PRIVATE VELTO_TESTDATA_DIR="${VELTO_TESTDATA_DIR}")
endif()
