# Work handle, scan driver, scan target, object test and query exports: the
# core-scan label on their unit tests, the probe that drives the engine as
# the filter does, and the databases its transcript checks use.

set(_scan_tests scan_driver_test work_handle_test target_grammar_test object_test_classify_test
                query_exports_test)
set(_scan_label_file ${CMAKE_CURRENT_BINARY_DIR}/scan_labels.cmake)
file(WRITE ${_scan_label_file} "
foreach(_target ${_scan_tests})
  if(DEFINED \${_target}_TESTS AND NOT \"\${\${_target}_TESTS}\" STREQUAL \"\")
    set_tests_properties(\${\${_target}_TESTS} PROPERTIES LABELS \"core;core-scan\")
  endif()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_scan_label_file})

foreach(_t ${_scan_tests})
  if(TARGET ${_t})
    target_compile_definitions(${_t} PRIVATE VELTO_TESTDB_DIR="${CMAKE_BINARY_DIR}/share/testdb")
  endif()
endforeach()
