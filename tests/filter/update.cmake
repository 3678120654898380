# The database update job (label "update"): the table of cases against
# nginx, python3's http.server and the scripted peer, the publisher's
# commands against openssl, and the whole path into a running filter.
if(Python3_Interpreter_FOUND)
  add_test(NAME filter_update_table
           COMMAND ${Python3_EXECUTABLE} -m unittest -v update_test
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(filter_update_table PROPERTIES
    LABELS update
    TIMEOUT 600
    ENVIRONMENT "VL_VELTO=$<TARGET_FILE:vl_velto>;VPSC=$<TARGET_FILE:vpsc>;VELTO_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endif()
add_test(NAME filter_update_e2e
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/update_e2e.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(filter_update_e2e PROPERTIES LABELS update TIMEOUT 300 SKIP_RETURN_CODE 77)
