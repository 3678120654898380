# The acceptance test drives the libprobe tool.
if(TARGET libprobe_test AND TARGET libprobe)
  add_dependencies(libprobe_test libprobe)
endif()
include(${CMAKE_CURRENT_SOURCE_DIR}/periphery.cmake)
