# vlplat: the platform layer's shell probe, and the shell checks that run it
# against system tools. Each check exits 77 when a tool it needs is missing.
add_executable(vlplat ${CMAKE_CURRENT_SOURCE_DIR}/vlplat.cpp)
target_link_libraries(vlplat PRIVATE vl_platform)

file(GLOB _platform_checks CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.sh)
foreach(_check ${_platform_checks})
  get_filename_component(_name ${_check} NAME_WE)
  add_test(NAME platform_${_name}
           COMMAND bash ${_check} $<TARGET_FILE:vlplat>)
  set_tests_properties(platform_${_name} PROPERTIES
    LABELS platform-core
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endforeach()
