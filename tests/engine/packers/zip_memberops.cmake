# Adding and removing ZIP members: the checks against zip, unzip, 7z and
# Python's zipfile (memberop --packer 2), and the faults at the rename.
add_test(NAME ZipMemberOps
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zip_memberop_check.sh $<TARGET_FILE:memberop> ${VELTO_TESTDATA_DIR}/zip)
set_tests_properties(ZipMemberOps PROPERTIES LABELS "memberops;packers" SKIP_RETURN_CODE 77 TIMEOUT 300)
velto_gtest(NAME zip_rewrite_faults SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zip_rewrite_faults.cpp
            LIBS vl_packers vl_core vl_platform LABELS packers memberops)
velto_gtest(NAME member_ops_nested SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/member_ops_nested.cpp
            LIBS vl_packers vl_core vl_platform LABELS packers memberops)
# The file and member exports end to end (vlprobe, vl_velto -scan) with the
# real engine and the sample database.
add_test(NAME MemberOpsEndToEnd
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/memberops_e2e.sh $<TARGET_FILE:vl_velto>
                 $<TARGET_FILE_DIR:veltoengine> ${CMAKE_BINARY_DIR}/share/velto4/400.vps
                 $<TARGET_FILE:vlprobe> ${CMAKE_SOURCE_DIR})
set_tests_properties(MemberOpsEndToEnd PROPERTIES LABELS "memberops;packers" SKIP_RETURN_CODE 77 TIMEOUT 600)
# One timed run of a removal and an addition on a 200 MB archive against zip
# (not run by ctest).
add_executable(bench_zip_rewrite ${CMAKE_CURRENT_SOURCE_DIR}/zip_rewrite_bench.cpp)
target_link_libraries(bench_zip_rewrite PRIVATE vl_packers vl_core vl_platform Threads::Threads)
