# Module linker, macro-virus test and polymorphic test: fixtures built with
# the system's compiler, linker, binutils and nasm (tests/data/linker), the
# carried-code label and time-outs, and runs under valgrind.

set(LINKER_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/linker_fixtures)
set(LINKER_PYTHON /usr/bin/python3)
if(NOT EXISTS ${LINKER_PYTHON})
  find_program(LINKER_PYTHON python3)
endif()
file(GLOB _linker_fixture_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/data/linker/*)
add_custom_command(OUTPUT ${LINKER_FIXTURES}/stamp
  COMMAND ${LINKER_PYTHON} ${CMAKE_SOURCE_DIR}/tests/data/linker/mkfixtures.py
          ${CMAKE_SOURCE_DIR}/tests/data/linker ${CMAKE_SOURCE_DIR}/engine/core
          ${LINKER_FIXTURES} ${VELTO_TESTDATA_DIR}
  DEPENDS ${_linker_fixture_sources} ${CMAKE_SOURCE_DIR}/engine/core/module_abi.h
  COMMENT "Building the carried-code fixtures"
  VERBATIM)
add_custom_target(linker_fixtures DEPENDS ${LINKER_FIXTURES}/stamp)

set(_linker_tests linker_module_test macro_vir_test poly_vir_test)
foreach(_t ${_linker_tests})
  if(TARGET ${_t})
    add_dependencies(${_t} linker_fixtures)
    target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine/platform/helpers)
    target_compile_definitions(${_t} PRIVATE VL_LINKER_FIXTURES="${LINKER_FIXTURES}")
  endif()
endforeach()

# Carried code that never returns has no remedy inside the process: every
# test that runs it has a time-out. The label file runs after the
# discovered tests are defined.
set(_linker_label_file ${CMAKE_CURRENT_BINARY_DIR}/linker_labels.cmake)
file(WRITE ${_linker_label_file} "
foreach(_target ${_linker_tests})
  if(DEFINED \${_target}_TESTS AND NOT \"\${\${_target}_TESTS}\" STREQUAL \"\")
    set_tests_properties(\${\${_target}_TESTS} PROPERTIES LABELS \"core;carried-code\" TIMEOUT 120)
  endif()
endforeach()
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_linker_label_file})

# The same suites under valgrind; the code is written into memory at run
# time, so valgrind must check for self-modifying code everywhere.
find_program(LINKER_VALGRIND valgrind)
if(LINKER_VALGRIND AND NOT VELTO_SANITIZE)
  foreach(_t ${_linker_tests})
    if(TARGET ${_t})
      add_test(NAME ${_t}_valgrind
        COMMAND ${LINKER_VALGRIND} --smc-check=all-non-file --error-exitcode=1 -q --leak-check=no
                $<TARGET_FILE:${_t}>)
      set_tests_properties(${_t}_valgrind PROPERTIES LABELS "core;carried-code" TIMEOUT 600)
    endif()
  endforeach()
endif()

# The assembler sources must not make the stacks executable nor the
# library's text writable: GNU_STACK stays RW and there is no TEXTREL.
find_program(LINKER_READELF readelf)
if(LINKER_READELF AND TARGET veltoengine)
  add_test(NAME carried_code_library_flags
    COMMAND sh -c "\"$1\" -lW \"$2\" | grep GNU_STACK | grep -q ' RW ' && ! \"$1\" -d \"$2\" | grep -qi TEXTREL"
            check ${LINKER_READELF} $<TARGET_FILE:veltoengine>)
  set_tests_properties(carried_code_library_flags PROPERTIES LABELS "core;carried-code" TIMEOUT 60)
endif()
