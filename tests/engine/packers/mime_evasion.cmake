# The evasive mails of mime/evasion.py: one test class per rule over the
# unpacker set (unpack_dump, from zip.cmake), with Python's email, uudeview,
# base64, quopri and gzip as peers; and the same mails end to end through
# vl_velto -scan, with ClamAV's counts on the exported signatures printed.
if(TARGET unpack_dump)
  add_test(NAME MimeEvasionRules
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/mime/evasion_test.py $<TARGET_FILE:unpack_dump>)
  set_tests_properties(MimeEvasionRules PROPERTIES LABELS packers TIMEOUT 600)
endif()
if(TARGET vl_velto AND TARGET veltoengine AND TARGET velto_sample_db)
  set(_vpsc "")
  if(TARGET vpsc)
    set(_vpsc $<TARGET_FILE:vpsc>)
  endif()
  add_test(NAME MimeEvasionEndToEnd
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/mime/evasion_e2e.sh $<TARGET_FILE:vl_velto>
                   $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps ${CMAKE_SOURCE_DIR} ${_vpsc})
  set_tests_properties(MimeEvasionEndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()
