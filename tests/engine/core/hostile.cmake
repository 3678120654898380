# Hostile neighbours of the database's System V objects: another user's
# planted objects or early engine (setpriv, python3-sysv-ipc, ipcs and the
# filter's own -test), the keys left behind by renames, data files of a
# killed engine, and a database that appears after the library loaded.

set(_hostile_dir ${CMAKE_CURRENT_SOURCE_DIR}/hostile)
find_program(HOSTILE_UNSHARE unshare)
if(HOSTILE_UNSHARE AND TARGET vl_velto AND TARGET veltoengine)
  add_test(NAME Hostile.UntrustedNeighbours
    COMMAND bash -c "[ \"$(id -u)\" -eq 0 ] || { echo 'skip: needs root'; exit 77; }; exec ${HOSTILE_UNSHARE} --ipc bash ${_hostile_dir}/untrusted_neighbours.sh $<TARGET_FILE_DIR:vl_velto> $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps ${DBSET_DB_DIR}/full-v1/400.vps ${DBSET_PYTHON}")
  set_tests_properties(Hostile.UntrustedNeighbours PROPERTIES LABELS "core;hostile" TIMEOUT 300
    SKIP_RETURN_CODE 77)
endif()

# The gtest cases run engine probes over the database-set fixture.
if(TARGET hostile_ipc_test)
  target_compile_definitions(hostile_ipc_test PRIVATE
    DBSET_DB_DIR="${DBSET_DB_DIR}"
    DBSET_TOOLS_DIR="${DBSET_TOOLS_DIR}"
    DBSET_PYTHON="${DBSET_PYTHON}"
    DBSET_PROBE="$<TARGET_FILE:dbsetprobe>")
  add_dependencies(hostile_ipc_test dbsetprobe ${_dbset_dbs})
  set(_hostile_label_file ${CMAKE_CURRENT_BINARY_DIR}/hostile_labels.cmake)
  file(WRITE ${_hostile_label_file} "
if(DEFINED hostile_ipc_test_TESTS AND NOT \"\${hostile_ipc_test_TESTS}\" STREQUAL \"\")
  set_tests_properties(\${hostile_ipc_test_TESTS} PROPERTIES LABELS \"core;hostile\" TIMEOUT 300)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_hostile_label_file})
endif()
