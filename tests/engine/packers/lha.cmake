# LHA end to end: crafted archives scanned by vlprobe through the real
# engine with the LHA bit in the mask, and removal through memberop checked
# by lhasa. Skipped (77) without lha, prlimit or the samples.
add_test(NAME LhaEndToEnd
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/lha_e2e.sh $<TARGET_FILE:vlprobe> $<TARGET_FILE:veltoengine>
                 ${CMAKE_BINARY_DIR}/share/velto4 $<TARGET_FILE:memberop> ${VELTO_TESTDATA_DIR})
set_tests_properties(LhaEndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 300)
