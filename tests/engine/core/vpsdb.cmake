# Database reader, shared database objects, virus names: the probe, the test
# databases they read, and the checks by independent tools.

# The core objects refer to the unpacker objects (the unpacker set), so the
# probe and the tests here link them as well.
add_executable(vpsprobe ${CMAKE_CURRENT_SOURCE_DIR}/vpsprobe.cpp)
target_link_libraries(vpsprobe PRIVATE vl_core vl_packers vl_platform)

# The test databases, compiled by vpsc into the build tree.
set(VPSDB_DB_DIR ${CMAKE_CURRENT_BINARY_DIR}/vpsdb)
set(_vpsdb_dbs)
foreach(_db minimal full-v1 full-v2)
  string(REPLACE "-" "_" _target vpsdb_db_${_db})
  velto_database(NAME ${_target}
    SOURCE ${CMAKE_SOURCE_DIR}/tests/data/db/${_db}.src
    OUTPUT ${VPSDB_DB_DIR}/${_db}/400.vps)
  list(APPEND _vpsdb_dbs ${_target})
endforeach()

set(VPSDB_PYTHON /usr/bin/python3)
if(NOT EXISTS ${VPSDB_PYTHON})
  find_program(VPSDB_PYTHON python3)
endif()

foreach(_t object_name_test result_codes_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE vl_packers)
  endif()
endforeach()
foreach(_t vps_reader_test shared_objects_test virus_names_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE vl_packers)
    target_compile_definitions(${_t} PRIVATE
      VPSDB_DB_DIR="${VPSDB_DB_DIR}"
      VPSDB_SOURCE_DIR="${CMAKE_SOURCE_DIR}/tests/data/db"
      VPSDB_TOOLS_DIR="${CMAKE_SOURCE_DIR}/tests/tools"
      VPSDB_PYTHON="${VPSDB_PYTHON}")
    velto_database_test_dependency(${_t} ${_vpsdb_dbs})
  endif()
endforeach()
add_dependencies(vpsprobe ${_vpsdb_dbs})

# Name table order against Python's sort of the identifiers computed from
# each source, and every shared block of a holder process read back by
# python3-sysv-ipc from a second process (in an IPC namespace of its own).
foreach(_db minimal full-v1 full-v2)
  add_test(NAME VirusNames.Order.${_db}
    COMMAND ${VPSDB_PYTHON} ${CMAKE_SOURCE_DIR}/tests/tools/blockcheck.py
            --probe $<TARGET_FILE:vpsprobe> --names ${VPSDB_DB_DIR}/${_db}/400.vps
            --source ${CMAKE_SOURCE_DIR}/tests/data/db/${_db}.src)
  add_test(NAME SharedObjects.Blockcheck.${_db}
    COMMAND ${VPSDB_PYTHON} ${CMAKE_SOURCE_DIR}/tests/tools/blockcheck.py
            --probe $<TARGET_FILE:vpsprobe> --unshare ${VPSDB_DB_DIR}/${_db})
  set_tests_properties(VirusNames.Order.${_db} SharedObjects.Blockcheck.${_db} PROPERTIES
    LABELS core SKIP_RETURN_CODE 77 TIMEOUT 120)
endforeach()

# The damaged databases of vpsmut.py, each answered with the code that
# tests/data/db/broken/expected.txt lists (under valgrind in the plain tree;
# the sanitizer tree's probe carries ASan and UBSan itself).
find_program(VPSDB_VALGRIND valgrind)
set(_vpsdb_vg)
if(VPSDB_VALGRIND AND NOT VELTO_SANITIZE)
  set(_vpsdb_vg --valgrind)
endif()
add_test(NAME VpsReader.BrokenFiles
  COMMAND ${VPSDB_PYTHON} ${CMAKE_SOURCE_DIR}/tests/tools/blockcheck.py
          --probe $<TARGET_FILE:vpsprobe> --broken ${VPSDB_DB_DIR}/full-v1/400.vps
          ${CMAKE_CURRENT_BINARY_DIR}/vpsdb-broken
          ${CMAKE_SOURCE_DIR}/tests/data/db/broken/expected.txt ${_vpsdb_vg})
set_tests_properties(VpsReader.BrokenFiles PROPERTIES LABELS core TIMEOUT 600)

# The reader's own broken-file table under valgrind (the sanitizer tree
# runs it under ASan and UBSan instead).
if(VPSDB_VALGRIND AND NOT VELTO_SANITIZE AND TARGET vps_reader_test)
  add_test(NAME VpsReader.Valgrind
    COMMAND ${VPSDB_VALGRIND} --error-exitcode=1 -q --leak-check=no
            $<TARGET_FILE:vps_reader_test> --gtest_filter=*Broken*:*Mutat*:*Edge*)
  set_tests_properties(VpsReader.Valgrind PROPERTIES LABELS core TIMEOUT 600)
endif()
