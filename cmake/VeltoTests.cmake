# velto_gtest(NAME <name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>])
# One GoogleTest executable in build/bin, its cases registered with ctest.
function(velto_gtest)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    VELTO_TESTDATA_DIR="${VELTO_TESTDATA_DIR}"
    VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VELTO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # A label list must reach the generated test file as one value: the
  # semicolons pass through three rounds of argument parsing on the way.
  string(REPLACE ";" "\\\\\\\\\\\\\\\\;" _labels "${T_LABELS}")
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${_labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# velto_gtest_folder(LIBS <libs...> LABELS <labels...>)
# Every *_test.cpp of the calling folder becomes its own test executable.
function(velto_gtest_folder)
  cmake_parse_arguments(F "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    velto_gtest(NAME ${_name} SOURCES ${_src} LIBS ${F_LIBS} LABELS ${F_LABELS})
  endforeach()
endfunction()
