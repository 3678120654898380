# pattern_compare: the pattern test of a compiled database beside the frozen
# reference scan of the tests and a byte-serial table walk; run by
# bench/compare_pattern.sh next to Vectorscan, clamscan and clamd.
add_executable(pattern_compare ${CMAKE_CURRENT_LIST_DIR}/pattern_compare.cpp
               ${CMAKE_SOURCE_DIR}/tests/engine/core/pattern_reference.cpp)
target_include_directories(pattern_compare PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine/core)
target_link_libraries(pattern_compare PRIVATE vl_core vl_packers vl_platform Threads::Threads)

# The comparison itself is run by hand; ctest only checks that the script
# runs end to end at a tiny size.
if(TARGET vpsc)
  add_test(NAME PatternCompare.Smoke
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/compare_pattern.sh --smoke --build ${CMAKE_BINARY_DIR})
  set_tests_properties(PatternCompare.Smoke PROPERTIES LABELS "bench;core" TIMEOUT 300)
endif()
