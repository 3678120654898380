# vl_velto against hostile input and neighbours (label "hostile"): FIFOs and
# devices named in SCAN lines, planted links, folders others can write,
# control bytes in commands; compared with strace, grep, cmp and sha256sum.
if(Python3_Interpreter_FOUND)
  foreach(_c Messages StoredCopies LogFile Commands Settings Opens)
    add_test(NAME filter_hostile_${_c}
             COMMAND ${Python3_EXECUTABLE} -m unittest -v hostile_test.${_c}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(filter_hostile_${_c} PROPERTIES
      LABELS hostile
      TIMEOUT 300
      ENVIRONMENT "VL_VELTO=$<TARGET_FILE:vl_velto>;STUB_FULL_DIR=${CMAKE_CURRENT_BINARY_DIR}/stub_full;STUB_NOVPS_DIR=${CMAKE_CURRENT_BINARY_DIR}/stub_novps;VELTO_BINARY_DIR=${CMAKE_BINARY_DIR};VELTO_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
