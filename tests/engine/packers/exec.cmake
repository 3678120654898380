# The packed-program round trip: every kind and variant packed by the
# test-side packer (tests/fixtures/mkexe.py) and unpacked through the
# unpacker set must give back the original's load module, relocations and
# start registers.
if(TARGET unpack_dump)
  add_test(NAME ExecRoundTrip
           COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/peer/exe_roundtrip.py $<TARGET_FILE:unpack_dump>
                   ${CMAKE_BINARY_DIR}/fixtures/exe)
  set_tests_properties(ExecRoundTrip PROPERTIES LABELS packers TIMEOUT 300)
endif()
