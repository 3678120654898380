# unpack_dump: lists and extracts objects through the unpacker set, for the
# ZIP tests and the peer oracle (tests/peer/zip_oracle.py).
add_executable(unpack_dump ${CMAKE_SOURCE_DIR}/tests/tools/unpack_dump.cpp)
target_link_libraries(unpack_dump PRIVATE vl_packers vl_core vl_platform)
