# Command-line tools over the MIME unpacker and its codecs, and the checks
# that run them against outside decoders and the real program.

# mimecodec: the codecs as a filter (encode/decode base64, qp, uu, binhex).
add_executable(mimecodec ${CMAKE_SOURCE_DIR}/tests/tools/mimecodec.cpp)
target_link_libraries(mimecodec PRIVATE vl_packers vl_core vl_platform)
add_test(NAME MimeCodecPipeline
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/mime_codec_check.sh $<TARGET_FILE:mimecodec>)
set_tests_properties(MimeCodecPipeline PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)

# memberop: removal and replacement of parts in place (DeleteInMap, AddFile).
add_executable(memberop ${CMAKE_SOURCE_DIR}/tests/tools/memberop.cpp)
target_link_libraries(memberop PRIVATE vl_packers vl_core vl_platform)
add_test(NAME MimeMemberOp
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/mime_memberop_check.sh $<TARGET_FILE:memberop>)
set_tests_properties(MimeMemberOp PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)

# End to end over the generated mails: vl_velto -scan with the real engine
# and the sample database (which knows the standard test file). Fails when
# the engine cannot scan; skipped (77) only when a tool it runs is missing.
if(TARGET vl_velto AND TARGET veltoengine AND TARGET velto_sample_db)
  add_test(NAME MimeEndToEnd
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/mime_e2e.sh $<TARGET_FILE:vl_velto>
                   $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps ${CMAKE_SOURCE_DIR})
  set_tests_properties(MimeEndToEnd PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 900)
endif()

# Adding and removing tar, gzip and bzip2 members (memberop --packer N),
# checked with tar, tarfile, gzip -t and bzip2 -t.
add_test(NAME TarGzipBzip2MemberOps
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tgz_memberop_check.sh $<TARGET_FILE:memberop>)
set_tests_properties(TarGzipBzip2MemberOps PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 300)
