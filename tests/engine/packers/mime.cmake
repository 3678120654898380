# The MIME peer oracle: the generated mails listed recursively through the
# unpacker set (unpack_dump, from zip.cmake), checked against Python's email
# package, uudeview and macutils' hexbin, and the generator's own bytes; and
# the real mails of Python's own email tests when that test suite is there.
if(TARGET unpack_dump)
  set(_mime_fixtures ${CMAKE_BINARY_DIR}/fixtures/mime)
  add_test(NAME MimeOracle
           COMMAND sh -c "rm -rf \"$2\" && python3 \"$0/tests/engine/packers/mime/mkmail.py\" \"$2\" && python3 \"$0/tests/engine/packers/mime/mime_oracle.py\" \"$1\" \"$2\"/*"
                   ${CMAKE_SOURCE_DIR} $<TARGET_FILE:unpack_dump> ${_mime_fixtures})
  set_tests_properties(MimeOracle PROPERTIES LABELS packers TIMEOUT 600)
  add_test(NAME MimeOraclePythonCorpus
           COMMAND sh -c "d=$(python3 -c 'import os, test.test_email as t; print(os.path.dirname(t.__file__))' 2>/dev/null)/data; ls \"$d\"/msg_*.txt >/dev/null 2>&1 || { echo 'python test_email data not installed'; exit 77; }; python3 \"$0/tests/engine/packers/mime/mime_oracle.py\" \"$1\" \"$d\"/msg_*.txt"
                   ${CMAKE_SOURCE_DIR} $<TARGET_FILE:unpack_dump>)
  set_tests_properties(MimeOraclePythonCorpus PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
