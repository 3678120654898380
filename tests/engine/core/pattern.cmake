# Pattern test: vpsmatch (the pattern test of a database over files), the
# fixture database of tests/data/pattern, and the checks against outside
# tools (pyahocorasick, ClamAV).
add_executable(vpsmatch ${CMAKE_CURRENT_SOURCE_DIR}/pattern_vpsmatch.cpp)
target_link_libraries(vpsmatch PRIVATE vl_core vl_packers vl_platform)

set(PATTERN_DATA_DIR ${CMAKE_SOURCE_DIR}/tests/data/pattern)
set(PATTERN_DB_DIR ${CMAKE_CURRENT_BINARY_DIR}/pattern-db)
velto_database(NAME pattern_fixture_db
  SOURCE ${PATTERN_DATA_DIR}/pattern.src
  OUTPUT ${PATTERN_DB_DIR}/400.vps)
add_dependencies(vpsmatch pattern_fixture_db)

# pattern_hold: keeps the blocks "s" and "a" of a database for a reader in
# another process.
add_executable(pattern_hold ${CMAKE_CURRENT_SOURCE_DIR}/pattern_hold.cpp)
target_link_libraries(pattern_hold PRIVATE vl_core vl_packers vl_platform)
add_dependencies(pattern_hold pattern_fixture_db)

# Debian's interpreter: the oracles use its python3-ahocorasick.
set(PATTERN_PYTHON /usr/bin/python3)
if(NOT EXISTS ${PATTERN_PYTHON})
  find_program(PATTERN_PYTHON python3)
endif()
find_program(PATTERN_BASH bash)

# The builder, an exec'd attacher and a second attach in the builder agree
# on every fixture, and with expected.txt.
add_test(NAME PatternTest.VpsmatchFixtures
  COMMAND ${PATTERN_BASH} ${CMAKE_CURRENT_SOURCE_DIR}/pattern_fixtures.sh
          $<TARGET_FILE:vpsmatch> ${PATTERN_DB_DIR}/400.vps ${PATTERN_DATA_DIR})
set_tests_properties(PatternTest.VpsmatchFixtures PROPERTIES LABELS core TIMEOUT 120)

# Set 2 against pyahocorasick (first match by end), set 1 by its last match.
add_test(NAME PatternTest.OracleAhoCorasick
  COMMAND ${PATTERN_PYTHON} ${CMAKE_SOURCE_DIR}/tests/tools/oracle_ahocorasick.py
          --vpsmatch $<TARGET_FILE:vpsmatch> 200)
set_tests_properties(PatternTest.OracleAhoCorasick PROPERTIES LABELS core TIMEOUT 600)

# Wildcard sets against yara's hex strings: found / not found per file, and
# the virus reported is one that yara matched there.
add_test(NAME PatternTest.OracleYara
  COMMAND ${PATTERN_PYTHON} ${CMAKE_SOURCE_DIR}/tests/tools/oracle_yara.py
          --vpsmatch $<TARGET_FILE:vpsmatch> 200)
set_tests_properties(PatternTest.OracleYara PROPERTIES LABELS core TIMEOUT 600 SKIP_RETURN_CODE 77)

# Blocks "s" and "a" of a holder process read by python3-sysv-ipc from a
# second one, in an IPC namespace of its own: the fixture database and
# random sections.
add_test(NAME PatternTest.HeadersFromAnotherProcess
  COMMAND ${PATTERN_PYTHON} ${CMAKE_SOURCE_DIR}/tests/tools/pattern_headers.py
          --hold $<TARGET_FILE:pattern_hold> --unshare --cases 40 ${PATTERN_DB_DIR}/400.vps)
set_tests_properties(PatternTest.HeadersFromAnotherProcess PROPERTIES LABELS core TIMEOUT 300 SKIP_RETURN_CODE 77)

# Found / not found per file against clamscan on the exported signatures.
if(TARGET vpsc)
  add_test(NAME PatternTest.OracleClamscan
    COMMAND ${PATTERN_BASH} ${CMAKE_SOURCE_DIR}/tests/tools/oracle_clamscan.sh 200
            $<TARGET_FILE:vpsc> $<TARGET_FILE:vpsmatch>)
  set_tests_properties(PatternTest.OracleClamscan PROPERTIES LABELS core TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()
