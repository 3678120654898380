# A second engine with the hook unpacker (VL_TEST_HOOKS) in slots 1 and 15,
# for the probe's transcripts over the containers of tests/fixtures/make.py.
# It is the release engine's object files except the unpacker table and the
# hook unpacker, compiled again with the define; it goes to build/lib/test
# and never replaces build/lib/libveltoengine.so, which has no test hooks.
if(TARGET veltoengine AND TARGET vlprobe)
  set(_hook_dir ${CMAKE_SOURCE_DIR}/engine/packers)
  add_library(vl_packers_hooks OBJECT ${_hook_dir}/packer_registry.cpp ${_hook_dir}/hook_packer.cpp)
  target_link_libraries(vl_packers_hooks PUBLIC vl_packers_deps)
  target_compile_definitions(vl_packers_hooks PRIVATE VL_TEST_HOOKS=1)
  # The table of vl_packers is left out: vl_packers_hooks holds it.
  set(_release_set "vl_packers[.]dir/(packer_registry|hook_packer)[.]cpp[.]o$")
  add_library(veltoengine_hooks SHARED
    $<TARGET_OBJECTS:vl_core>
    "$<FILTER:$<TARGET_OBJECTS:vl_packers>,EXCLUDE,${_release_set}>"
    $<TARGET_OBJECTS:vl_packers_hooks>
    $<TARGET_OBJECTS:vl_platform>
    ${CMAKE_SOURCE_DIR}/engine/entry/vl_library_entry.cpp)
  set_target_properties(veltoengine_hooks PROPERTIES
    OUTPUT_NAME veltoengine
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/test
    NO_SONAME ON
    LINK_FLAGS "-Wl,-soname,libveltoengine.so.4 -Wl,--no-undefined")
  target_link_libraries(veltoengine_hooks PRIVATE vl_entry_deps)
  add_custom_target(scan_hooks_engine ALL DEPENDS veltoengine_hooks vlprobe scan_db_marker)

  add_test(NAME scan_hooks_transcripts
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scan_hooks_test.sh)
  set_tests_properties(scan_hooks_transcripts PROPERTIES
    LABELS "core;core-scan"
    TIMEOUT 600
    SKIP_RETURN_CODE 77
    ENVIRONMENT "VLPROBE=$<TARGET_FILE:vlprobe>;HOOK_ENGINE=$<TARGET_FILE:veltoengine_hooks>;RELEASE_ENGINE=$<TARGET_FILE:veltoengine>;SCAN_DB=${CMAKE_BINARY_DIR}/share/scandb;SOURCE_DIR=${CMAKE_SOURCE_DIR};SANITIZED=$<BOOL:${VELTO_SANITIZE}>")
endif()
