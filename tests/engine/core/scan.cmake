# Work handle, scan driver, scan target, object test and query exports: the
# core-scan label on their unit tests, the probe that drives the engine as
# the filter does, and the databases its transcript checks use.

set(_scan_tests scan_driver_test work_handle_test target_grammar_test object_check_test
                query_exports_test)
set(_scan_label_file ${CMAKE_CURRENT_BINARY_DIR}/scan_labels.cmake)
file(WRITE ${_scan_label_file} "
foreach(_target ${_scan_tests})
  if(DEFINED \${_target}_TESTS AND NOT \"\${\${_target}_TESTS}\" STREQUAL \"\")
    set_tests_properties(\${\${_target}_TESTS} PROPERTIES LABELS \"core;core-scan\")
  endif()
endforeach()
# The member loop against archives that lie about sizes, and both forms of
# member file: hostile input.
foreach(_case MemberWithoutMemoryOrSpaceIsReportedAndTheLoopGoesOn
              MembersHeldInMemoryFilesAndInNamedFilesAreScannedAlike)
  list(FIND scan_driver_test_TESTS ScanDriver.\${_case} _at)
  if(NOT _at EQUAL -1)
    set_tests_properties(ScanDriver.\${_case} PROPERTIES LABELS \"core;core-scan;hostile\")
  endif()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_scan_label_file})

foreach(_t ${_scan_tests})
  if(TARGET ${_t})
    target_compile_definitions(${_t} PRIVATE VELTO_TESTDB_DIR="${CMAKE_BINARY_DIR}/share/testdb")
  endif()
endforeach()

# A database whose one set-1 pattern is the test marker (kind mask 0x03, so a
# find does not depend on the object's class), with EICAR and the usual
# program types; for the probe's transcripts and the query exports' checks.
set(SCAN_DB_DIR ${CMAKE_BINARY_DIR}/share/scandb)
velto_database(NAME scan_db_marker OUTPUT ${SCAN_DB_DIR}/400.vps
  TEXT "info 0x00000001
version 0x00040002
label \"scan-test\"
pattern 1 0x03 0 VlTest.Scan.Marker 56 4C 54 45 53 54 2D 4D 41 52 4B 45 52 2D 37 66 33 61
pattern 2 0x03 0 EICAR-Test-File 58 35 4F 21 50 25 40 41 50 5B 34 5C 50 5A 58 35 34 28 50 5E 29 37 43 43 29 37 7D 24 45 49 43 41
module engine c modules/test_engine.c
filetype ext COM COM
filetype ext EXE EXE
filetype sig \"MZ\" EXE")
foreach(_t query_exports_test)
  if(TARGET ${_t})
    add_dependencies(${_t} scan_db_marker)
  endif()
endforeach()

# The probe: loads the engine with dlopen as the filter does; not linked
# with it.
add_executable(vlprobe ${CMAKE_SOURCE_DIR}/tests/tools/vlprobe.cpp)
target_link_libraries(vlprobe PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(vlprobe veltoengine scan_db_marker)
