# Database object set, reload and life cycle: the test databases, the probe
# that runs one engine process over the set, the dlopen driver of the
# library, and the checks by independent tools (python3-sysv-ipc, ipcs,
# ipcrm, setpriv, valgrind).

set(DBSET_DB_DIR ${CMAKE_CURRENT_BINARY_DIR}/dbset-db)
set(_dbset_dbs)
foreach(_db minimal full-v1 full-v2)
  string(REPLACE "-" "_" _target dbset_db_${_db})
  velto_database(NAME ${_target}
    SOURCE ${CMAKE_SOURCE_DIR}/tests/data/db/${_db}.src
    OUTPUT ${DBSET_DB_DIR}/${_db}/400.vps)
  list(APPEND _dbset_dbs ${_target})
endforeach()

# Debian's interpreter: the tools use its python3-sysv-ipc.
set(DBSET_PYTHON /usr/bin/python3)
if(NOT EXISTS ${DBSET_PYTHON})
  find_program(DBSET_PYTHON python3)
endif()
set(DBSET_TOOLS_DIR ${CMAKE_CURRENT_SOURCE_DIR}/dbset)

add_executable(dbsetprobe ${DBSET_TOOLS_DIR}/dbsetprobe.cpp)
target_link_libraries(dbsetprobe PRIVATE vl_core vl_packers vl_platform)
add_dependencies(dbsetprobe ${_dbset_dbs})

add_executable(dbsetdl ${DBSET_TOOLS_DIR}/dbsetdl.cpp)
target_link_libraries(dbsetdl PRIVATE ${CMAKE_DL_LIBS})
target_include_directories(dbsetdl PRIVATE ${CMAKE_SOURCE_DIR}/engine/core ${CMAKE_SOURCE_DIR}/engine/platform)

set(_dbset_tests vps_set_test reload_test lifecycle_test)
foreach(_t ${_dbset_tests})
  if(TARGET ${_t})
    target_compile_definitions(${_t} PRIVATE
      DBSET_DB_DIR="${DBSET_DB_DIR}"
      DBSET_TOOLS_DIR="${DBSET_TOOLS_DIR}"
      DBSET_PYTHON="${DBSET_PYTHON}"
      DBSET_PROBE="$<TARGET_FILE:dbsetprobe>"
      DBSET_DL="$<TARGET_FILE:dbsetdl>"
      DBSET_ENGINE="$<TARGET_FILE:veltoengine>")
    add_dependencies(${_t} dbsetprobe dbsetdl veltoengine ${_dbset_dbs})
  endif()
endforeach()

# Several processes and timed waits: every case has room for its reloads.
set(_dbset_label_file ${CMAKE_CURRENT_BINARY_DIR}/dbset_labels.cmake)
file(WRITE ${_dbset_label_file} "
foreach(_target ${_dbset_tests})
  if(DEFINED \${_target}_TESTS AND NOT \"\${\${_target}_TESTS}\" STREQUAL \"\")
    set_tests_properties(\${\${_target}_TESTS} PROPERTIES LABELS \"core;core-dbset\" TIMEOUT 300)
  endif()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_dbset_label_file})

# The two-process acceptance in the shell, with ipcs, ipcrm and
# python3-sysv-ipc, in an IPC namespace of its own (root only).
find_program(DBSET_UNSHARE unshare)
if(DBSET_UNSHARE)
  add_test(NAME ObjectSet.TwoProcessesShell
    COMMAND bash -c "[ \"$(id -u)\" -eq 0 ] || exit 77; exec ${DBSET_UNSHARE} --ipc bash ${DBSET_TOOLS_DIR}/accept_two_processes.sh $<TARGET_FILE_DIR:dbsetprobe> ${DBSET_DB_DIR} ${DBSET_TOOLS_DIR} ${CMAKE_SOURCE_DIR} ${DBSET_PYTHON}")
  set_tests_properties(ObjectSet.TwoProcessesShell PROPERTIES LABELS "core;core-dbset" TIMEOUT 300
    SKIP_RETURN_CODE 77)
endif()

# The unload while another process holds "P", under valgrind (the sanitizer
# tree runs the same case under ASan).
find_program(DBSET_VALGRIND valgrind)
if(DBSET_VALGRIND AND NOT VELTO_SANITIZE AND TARGET lifecycle_test)
  add_test(NAME Lifecycle.Valgrind
    COMMAND ${DBSET_VALGRIND} --error-exitcode=1 -q --leak-check=no --smc-check=all-non-file
            $<TARGET_FILE:lifecycle_test> --gtest_filter=Lifecycle.CleanupWaitsForReloadThread*:Lifecycle.Cleanup*)
  set_tests_properties(Lifecycle.Valgrind PROPERTIES LABELS "core;core-dbset" TIMEOUT 600)
  # The dlopen driver itself under valgrind: handle, reload thread, unload.
  add_test(NAME Lifecycle.UnloadValgrind
    COMMAND $<TARGET_FILE:lifecycle_test> --gtest_filter=Lifecycle.UnloadWhileAnotherProcessHoldsTheBuildLock)
  set_tests_properties(Lifecycle.UnloadValgrind PROPERTIES LABELS "core;core-dbset" TIMEOUT 600
    ENVIRONMENT "DBSET_VALGRIND=${DBSET_VALGRIND}")
endif()
