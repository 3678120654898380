# The ARC oracle over the public samples and the generated fixtures: member
# lists against arc l and arc t, bytes against arc p and nomarch -p, CRC-16
# against the headers, methods 1 to 9 covered. Skipped (77) without the
# samples or without arc and nomarch.
set(_arc_fixtures ${CMAKE_BINARY_DIR}/fixtures/arc)
add_test(NAME ArcOracle
         COMMAND sh -c "[ -d \"$2/arc\" ] || { echo 'sample archives not found in $2'; exit 77; }; command -v arc >/dev/null || { echo 'arc is not installed'; exit 77; }; python3 \"$0/tests/fixtures/mkarc.py\" all \"$3\" \"$3-crafted\" \"$2\" && python3 \"$0/tests/peer/arc_oracle.py\" \"$1\" \"$2/arc\" \"$3\""
                 ${CMAKE_SOURCE_DIR} $<TARGET_FILE:unpack_dump> ${VELTO_TESTDATA_DIR} ${_arc_fixtures})
set_tests_properties(ArcOracle PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)

# End to end through vlprobe with a mask holding ARC: finds in every method's
# archive and the crafted ones, the temporary folder left empty, the private
# directory's and member files' modes (strace) and the call's budget.
add_test(NAME ArcEndToEnd
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/arc_e2e.sh $<TARGET_FILE:vl_velto>
                 $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps
                 $<TARGET_FILE:unpack_dump> ${CMAKE_SOURCE_DIR})
set_tests_properties(ArcEndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)
