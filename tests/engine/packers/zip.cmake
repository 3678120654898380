# unpack_dump: lists and extracts objects through the unpacker set, for the
# ZIP tests and the peer oracle (tests/peer/zip_oracle.py).
add_executable(unpack_dump ${CMAKE_SOURCE_DIR}/tests/tools/unpack_dump.cpp)
target_link_libraries(unpack_dump PRIVATE vl_packers vl_core vl_platform)

# The peer oracle over the public samples and the generated fixtures: member
# lists against Python's zipfile and unzip -Z1, bytes against unzip -p and
# 7z e -so, CRCs against zlib.crc32. Skipped (77) without the samples.
set(_zip_fixtures ${CMAKE_BINARY_DIR}/fixtures/zip)
add_test(NAME ZipOracle
         COMMAND sh -c "[ -d \"$2/zip\" ] || { echo 'sample archives not found in $2'; exit 77; }; python3 \"$0/tests/fixtures/mkzip.py\" all \"$3\" && python3 \"$0/tests/peer/zip_oracle.py\" --require-cases \"$1\" \"$2/zip\" \"$3\""
                 ${CMAKE_SOURCE_DIR} $<TARGET_FILE:unpack_dump> ${VELTO_TESTDATA_DIR} ${_zip_fixtures})
set_tests_properties(ZipOracle PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)

# Identify's cost over objects that are not archives and over self-extractors
# searched up to their limit, against one memchr pass (not run by ctest).
if(benchmark_FOUND)
  add_executable(bench_zip_identify ${CMAKE_CURRENT_SOURCE_DIR}/pack_zip_bench.cpp)
  target_link_libraries(bench_zip_identify PRIVATE vl_packers vl_core vl_platform benchmark::benchmark
                        Threads::Threads)
endif()

# The TAR, GZIP and BZIP2 oracle over the public samples and the generated
# fixtures: member lists and bytes against Python's tarfile, gzip and bz2,
# tar -xOf, gzip -dc and bzip2 -dc. Python's own test archive is added
# where its test suite is installed. Skipped (77) without the samples.
set(_tgz_fixtures ${CMAKE_BINARY_DIR}/fixtures/tgz)
add_test(NAME TarGzipBzip2Oracle
         COMMAND sh -c "[ -d \"$2/tar\" ] && [ -d \"$2/gz-bz2\" ] || { echo 'sample archives not found in $2'; exit 77; }; python3 \"$0/tests/fixtures/mktar.py\" all \"$3\" && python3 \"$0/tests/peer/tgz_oracle.py\" \"$1\" \"$2/tar\" \"$2/gz-bz2\" \"$3\" $(ls /usr/lib/python3*/test/testtar.tar 2>/dev/null | head -n 1)"
                 ${CMAKE_SOURCE_DIR} $<TARGET_FILE:unpack_dump> ${VELTO_TESTDATA_DIR} ${_tgz_fixtures})
set_tests_properties(TarGzipBzip2Oracle PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)

# The ARJ and LHA oracle over the public samples and archives arj writes here
# (methods 0 to 4, with and without an extended header): names and sizes
# against lsar, bytes against arj x, 7z x and lhasa, CRCs against the headers.
# Skipped (77) without the samples or without arj, lsar and lha.
set(_lzh_fixtures ${CMAKE_BINARY_DIR}/fixtures/lzh)
add_test(NAME ArjOracle
         COMMAND sh -c "[ -d \"$2/arj\" ] || { echo 'sample archives not found in $2'; exit 77; }; rm -rf \"$3\"; python3 \"$0/tests/peer/lzh_oracle.py\" --make \"$3\" \"$1\" \"$2/arj\" \"$2/lha\""
                 ${CMAKE_SOURCE_DIR} $<TARGET_FILE:unpack_dump> ${VELTO_TESTDATA_DIR} ${_lzh_fixtures})
set_tests_properties(ArjOracle PROPERTIES LABELS packers SKIP_RETURN_CODE 77 TIMEOUT 600)
