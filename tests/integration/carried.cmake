# Carried code end to end: the probe, the library and the full-v1 test
# database are built first; every case carries the carried-code label and a
# time-out, since code that never returns has no remedy inside the process.
if(TARGET carried_e2e_test)
  foreach(_dep vlprobe veltoengine testdb_full-v1)
    if(TARGET ${_dep})
      add_dependencies(carried_e2e_test ${_dep})
    endif()
  endforeach()
  set(_carried_label_file ${CMAKE_CURRENT_BINARY_DIR}/carried_labels.cmake)
  file(WRITE ${_carried_label_file} "
if(DEFINED carried_e2e_test_TESTS AND NOT \"\${carried_e2e_test_TESTS}\" STREQUAL \"\")
  set_tests_properties(\${carried_e2e_test_TESTS} PROPERTIES LABELS \"integration;carried-code\" TIMEOUT 180)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_carried_label_file})
endif()
