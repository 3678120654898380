# LHA end to end: crafted archives scanned by vlprobe through the real
# engine with the LHA bit in the mask, and removal through memberop checked
# by lhasa. Skipped (77) without lha, prlimit or the samples.
add_test(NAME LhaEndToEnd
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/lha_e2e.sh $<TARGET_FILE:vlprobe> $<TARGET_FILE:veltoengine>
                 ${CMAKE_BINARY_DIR}/share/velto4 $<TARGET_FILE:memberop> ${VELTO_TESTDATA_DIR})
set_tests_properties(LhaEndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 300)

# LHA against jlha: archives its command line and its library write here
# (every method it writes, header levels 0 to 3) and the -lh2-/-lh3-
# archives of mklzh.py, each member compared byte for byte with its input,
# the mklzh archives also through unar and jlha. Skipped (77) without
# jlha, java, javac, unar or lhasa.
add_test(NAME LhaJlhaOracle
         COMMAND sh -c "rm -rf \"$2\" && python3 \"$0/tests/peer/lzh_oracle.py\" --jlha \"$2\" \"$1\""
                 ${CMAKE_SOURCE_DIR} $<TARGET_FILE:unpack_dump> ${CMAKE_BINARY_DIR}/fixtures/jlha)
set_tests_properties(LhaJlhaOracle PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)
