# The log writer and the request service: probe sub-commands, the unit
# tests' extra label and the shell checks against python3, ss and strace.

# vlplat gets the sub-commands of vlplat_periph.cpp.
target_sources(vlplat PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/vlplat_periph.cpp)

# The unit tests of this area carry "periphery" besides platform-core. The
# label file runs after the discovered tests are defined.
set(_periphery_label_file ${CMAKE_CURRENT_BINARY_DIR}/periphery_labels.cmake)
file(WRITE ${_periphery_label_file} "
foreach(_target log_test socket_test)
  if(DEFINED \${_target}_TESTS AND NOT \"\${\${_target}_TESTS}\" STREQUAL \"\")
    set_tests_properties(\${\${_target}_TESTS} PROPERTIES LABELS \"platform-core;periphery\")
  endif()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_periphery_label_file})

# Shell checks (periphery/prelude.bash moves each into an IPC namespace of
# its own when run as root: the log lock is a System V semaphore). A check
# exits 77 when a tool it needs is missing.
file(GLOB _periphery_checks CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/periphery/*.sh)
foreach(_check ${_periphery_checks})
  get_filename_component(_name ${_check} NAME_WE)
  add_test(NAME periphery_${_name}
           COMMAND bash ${_check}
                   $<TARGET_FILE_DIR:vlplat>)
  set_tests_properties(periphery_${_name} PROPERTIES
    LABELS "platform-core;periphery"
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endforeach()

# Both unit tests under valgrind's thread checkers (not for sanitizer builds,
# which valgrind cannot run).
find_program(VALGRIND_EXECUTABLE valgrind)
if(VALGRIND_EXECUTABLE AND NOT VELTO_SANITIZE)
  foreach(_target log_test socket_test)
    if(NOT TARGET ${_target})
      continue()
    endif()
    foreach(_tool helgrind drd)
      add_test(NAME periphery_${_target}_${_tool}
        COMMAND ${VALGRIND_EXECUTABLE} --tool=${_tool} --error-exitcode=1 -q
                --suppressions=${CMAKE_CURRENT_SOURCE_DIR}/helpers/atomics.supp
                $<TARGET_FILE:${_target}>)
      set_tests_properties(periphery_${_target}_${_tool} PROPERTIES
        LABELS "platform-core;periphery" TIMEOUT 600)
    endforeach()
  endforeach()
endif()
