# End to end over ZIP archives: vl_velto -scan with the real engine and the
# sample database (stored, deflate, deflate64, nested, self-extractors,
# encrypted, a forged member size). Fails when the engine cannot scan;
# skipped (77) only when a tool it runs is missing.
add_test(NAME ZipEndToEnd
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zip_e2e.sh $<TARGET_FILE:vl_velto>
                 $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps
                 $<TARGET_FILE:unpack_dump> ${CMAKE_SOURCE_DIR})
set_tests_properties(ZipEndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)

# End to end over tar, gzip and bzip2 files: vl_velto -scan with the real
# engine and the sample database (evasions between 2 MB members, cut and
# forged streams, the member limit), BZIP2 through vlprobe's full mask.
add_test(NAME TarGzipBzip2EndToEnd
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tgz_e2e.sh $<TARGET_FILE:vl_velto>
                 $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps
                 $<TARGET_FILE:unpack_dump> ${CMAKE_SOURCE_DIR})
set_tests_properties(TarGzipBzip2EndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)

# End to end over ARJ archives made by arj: every method, an extended
# header, a self-extractor, a stub, a garbled member, damage, and removal
# checked by arj t; a false main header inside another container.
add_test(NAME ArjEndToEnd
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/arj_e2e.sh $<TARGET_FILE:vl_velto>
                 $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps
                 $<TARGET_FILE:unpack_dump> ${CMAKE_SOURCE_DIR} $<TARGET_FILE:memberop>
                 $<TARGET_FILE:vlprobe> $<TARGET_FILE:veltoengine_hooks> ${CMAKE_BINARY_DIR}/share/scandb)
set_tests_properties(ArjEndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)
