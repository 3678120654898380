# The thread test once more under valgrind's thread checkers (helgrind and
# drd need libc6-dbg:i386). Valgrind cannot run sanitizer builds.
find_program(VALGRIND_EXECUTABLE valgrind)
if(VALGRIND_EXECUTABLE AND NOT VELTO_SANITIZE AND TARGET platform_threads_test)
  foreach(_tool helgrind drd)
    add_test(NAME platform_threads_${_tool}
      COMMAND ${VALGRIND_EXECUTABLE} --tool=${_tool} --error-exitcode=1 -q
              $<TARGET_FILE:platform_threads_test>)
    set_tests_properties(platform_threads_${_tool} PROPERTIES
      LABELS platform-core TIMEOUT 600)
  endforeach()
endif()
