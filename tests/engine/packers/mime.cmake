# The MIME peer oracle: the generated mails listed recursively through the
# unpacker set (unpack_dump, from zip.cmake), checked against Python's email
# package, uudeview and macutils' hexbin, and the generator's own bytes.
if(TARGET unpack_dump)
  set(_mime_fixtures ${CMAKE_BINARY_DIR}/fixtures/mime)
  add_test(NAME MimeOracle
           COMMAND sh -c "rm -rf \"$2\" && python3 \"$0/tests/engine/packers/mime/mkmail.py\" \"$2\" && python3 \"$0/tests/engine/packers/mime/mime_oracle.py\" \"$1\" \"$2\"/*"
                   ${CMAKE_SOURCE_DIR} $<TARGET_FILE:unpack_dump> ${_mime_fixtures})
  set_tests_properties(MimeOracle PROPERTIES LABELS packers TIMEOUT 600)
endif()
