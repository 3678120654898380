# End to end over RAR archives: vl_velto -scan with the real engine and the
# sample database (the fixture writer's archives and self-extractors, the
# public samples that cannot be looked into), and removals checked with
# lsar and unar. Skipped (77) only when a tool it runs is missing.
add_test(NAME RarEndToEnd
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rar_e2e.sh $<TARGET_FILE:vl_velto>
                 $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps
                 $<TARGET_FILE:unpack_dump> ${CMAKE_SOURCE_DIR} ${VELTO_TESTDATA_DIR})
set_tests_properties(RarEndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)
