# Whole-program tests of vl_velto: a mail-server stand-in in Python drives
# the real program against stub engines built here, each in a folder of its
# own (never in build/lib), loaded through LD_LIBRARY_PATH.
foreach(_stub full novps)
  add_library(stub_engine_${_stub} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/stub_engine.cpp)
  set_target_properties(stub_engine_${_stub} PROPERTIES
    OUTPUT_NAME veltoengine
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stub_${_stub}
    CXX_VISIBILITY_PRESET hidden)
endforeach()
target_compile_definitions(stub_engine_novps PRIVATE STUB_WITHOUT_VPSINFO)
add_custom_target(filter_stubs ALL DEPENDS stub_engine_full stub_engine_novps vl_velto)

find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  # One ctest entry per test class, so that ctest -j runs them side by side.
  set(_classes Protocol Decision Settings Log Status StoredMessages Jobs Mailstore Binding
      UserSwitch EndToEnd)
  foreach(_c ${_classes})
    add_test(NAME filter_program_${_c}
             COMMAND ${Python3_EXECUTABLE} -m unittest -v test_vl_velto.${_c}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(filter_program_${_c} PROPERTIES
      LABELS filter
      TIMEOUT 300
      ENVIRONMENT "VL_VELTO=$<TARGET_FILE:vl_velto>;STUB_FULL_DIR=${CMAKE_CURRENT_BINARY_DIR}/stub_full;STUB_NOVPS_DIR=${CMAKE_CURRENT_BINARY_DIR}/stub_novps;VELTO_BINARY_DIR=${CMAKE_BINARY_DIR};VELTO_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
include(${CMAKE_CURRENT_SOURCE_DIR}/hostile.cmake)
