# Shared segments, named events, the file object, the library's life cycle
# and the thread registry: probe sub-commands, the test library with its
# dlopen driver, the shell checks, valgrind runs and test labels.

# vlplat gets the sub-commands of vlplat_ipc.cpp.
target_sources(vlplat PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/vlplat_ipc.cpp)

# libvelto_platform_test.so: the platform objects with the real load and
# unload entries (over the platform layer's own load and unload), plus
# exports that start an engine thread and show the directories. Built into
# bin/ beside its driver vlload.
add_library(velto_platform_test SHARED
  $<TARGET_OBJECTS:vl_platform>
  $<TARGET_OBJECTS:vl_platform_alone>
  ${CMAKE_SOURCE_DIR}/engine/entry/vl_library_entry.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/helpers/platform_test_exports.cpp)
target_link_libraries(velto_platform_test PRIVATE vl_platform_deps)
set_target_properties(velto_platform_test PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin
  LINK_FLAGS "-Wl,--no-undefined")
add_executable(vlload ${CMAKE_CURRENT_SOURCE_DIR}/helpers/vlload.cpp)
target_link_libraries(vlload PRIVATE ${CMAKE_DL_LIBS})

# The unit tests that use processes and System V objects unshare their own
# IPC namespace (as root); they carry the area labels besides platform-core.
# The label file runs after the discovered tests are defined.
set(_ipc_label_file ${CMAKE_CURRENT_BINARY_DIR}/ipc_labels.cmake)
file(WRITE ${_ipc_label_file} "
foreach(_pair \"shm_test;platform-ipc\" \"ipc_test;platform-ipc\" \"library_test;platform-life\"
              \"thread_registry_test;platform-life\")
  list(GET _pair 0 _target)
  list(GET _pair 1 _label)
  if(DEFINED \${_target}_TESTS AND NOT \"\${\${_target}_TESTS}\" STREQUAL \"\")
    set_tests_properties(\${\${_target}_TESTS} PROPERTIES LABELS \"platform-core;\${_label}\")
  endif()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_ipc_label_file})

# Shell checks against ipcs, setpriv, strace, python3 and coreutils, each in
# an IPC namespace of its own: ipc_*.sh carry platform-ipc, life_*.sh
# platform-life, gf_*.sh (the file object) platform-core only. A check exits 77 when it cannot run (no root, a tool
# missing).
find_program(UNSHARE_EXECUTABLE unshare)
file(GLOB _ipc_checks CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ipc/*.sh)
foreach(_check ${_ipc_checks})
  get_filename_component(_name ${_check} NAME_WE)
  if(_name MATCHES "^life_")
    set(_labels "platform-core;platform-life")
  elseif(_name MATCHES "^gf_")
    set(_labels "platform-core")
  else()
    set(_labels "platform-core;platform-ipc")
  endif()
  add_test(NAME platform_${_name}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/helpers/run_unshared.sh ${_check}
                   $<TARGET_FILE_DIR:vlplat>)
  set_tests_properties(platform_${_name} PROPERTIES
    LABELS "${_labels}"
    ENVIRONMENT "VELTO_TESTDATA_DIR=${VELTO_TESTDATA_DIR}"
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endforeach()

# The registry test under valgrind's thread checkers (not for sanitizer
# builds, which valgrind cannot run).
find_program(VALGRIND_EXECUTABLE valgrind)
if(VALGRIND_EXECUTABLE AND NOT VELTO_SANITIZE AND TARGET thread_registry_test)
  foreach(_tool helgrind drd)
    add_test(NAME platform_thread_registry_${_tool}
      COMMAND ${VALGRIND_EXECUTABLE} --tool=${_tool} --error-exitcode=1 -q
              --suppressions=${CMAKE_CURRENT_SOURCE_DIR}/helpers/atomics.supp
              $<TARGET_FILE:thread_registry_test>)
    set_tests_properties(platform_thread_registry_${_tool} PROPERTIES
      LABELS "platform-core;platform-life" TIMEOUT 600)
  endforeach()
endif()
