# End to end over RAR archives: vl_velto -scan with the real engine and the
# sample database (the fixture writer's archives and self-extractors, the
# public samples that cannot be looked into), and removals checked with
# lsar and unar. Skipped (77) only when a tool it runs is missing.
add_test(NAME RarEndToEnd
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rar_e2e.sh $<TARGET_FILE:vl_velto>
                 $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps
                 $<TARGET_FILE:unpack_dump> ${CMAKE_SOURCE_DIR} ${VELTO_TESTDATA_DIR})
set_tests_properties(RarEndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)

# The peer oracle over the public samples and the generated fixtures: member
# lists against lsar -j, bytes against unar -o -, CRCs against RARCRC32.
set(_rar_fixtures ${CMAKE_BINARY_DIR}/fixtures/rar)
add_test(NAME RarOracle
         COMMAND sh -c "[ -d \"$2/rar\" ] || { echo 'sample archives not found in $2'; exit 77; }; command -v lsar >/dev/null && command -v unar >/dev/null || { echo 'lsar/unar (unar) not installed'; exit 77; }; python3 \"$0/tests/fixtures/mkrar.py\" all \"$3\" && python3 \"$0/tests/peer/rar_oracle.py\" \"$1\" \"$2/rar\" \"$3\""
                 ${CMAKE_SOURCE_DIR} $<TARGET_FILE:unpack_dump> ${VELTO_TESTDATA_DIR} ${_rar_fixtures})
set_tests_properties(RarOracle PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 900)
