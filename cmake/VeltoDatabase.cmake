# Virus databases made by the project's compiler (tools/vpsc).
#
# velto_database(NAME <target> OUTPUT <file.vps>
#                (SOURCE <file.src> | TEXT <source text>)
#                [OPTIONS <vpsc options...>] [DEPENDS <files...>] [ALL])
#   Compiles a database at build time into OUTPUT; <target> builds it.
#   Relative paths inside a SOURCE file are relative to that file; inside a
#   TEXT they are relative to VELTO_DB_DIR (the data/ folder), so a test can
#   write, in one line:
#     velto_database(NAME db_eicar OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/eicar/400.vps
#       TEXT "module engine c modules/test_engine.c\npattern 1 3 0 T.A 01 02 03\n")
#
# velto_database_test_dependency(<test executable target> <db targets...>)
#   Makes the databases part of building the test.

set(VELTO_DB_DIR ${CMAKE_SOURCE_DIR}/data CACHE INTERNAL "base of the database sources")

function(velto_database)
  cmake_parse_arguments(D "ALL" "NAME;OUTPUT;SOURCE;TEXT" "OPTIONS;DEPENDS" ${ARGN})
  if(NOT D_NAME OR NOT D_OUTPUT OR (NOT D_SOURCE AND NOT D_TEXT))
    message(FATAL_ERROR "velto_database: NAME, OUTPUT and SOURCE or TEXT are needed")
  endif()
  if(D_TEXT)
    # Relative paths of the text resolve against VELTO_DB_DIR (--base-dir);
    # only a changed text is rewritten, so the database is not rebuilt needlessly.
    set(_dir ${CMAKE_BINARY_DIR}/vps-sources)
    set(_src ${_dir}/${D_NAME}.src)
    set(_text "# generated from CMake: ${D_NAME}\n${D_TEXT}\n")
    set(_old "")
    if(EXISTS ${_src})
      file(READ ${_src} _old)
    endif()
    if(NOT _old STREQUAL _text)
      file(WRITE ${_src} "${_text}")
    endif()
    set(_base --base-dir ${VELTO_DB_DIR})
  else()
    get_filename_component(_src ${D_SOURCE} ABSOLUTE)
    set(_base)
  endif()
  get_filename_component(_outdir ${D_OUTPUT} DIRECTORY)
  file(GLOB _code CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/data/modules/* ${CMAKE_SOURCE_DIR}/data/poly/*)
  set(_all)
  if(D_ALL)
    set(_all ALL)
  endif()
  add_custom_command(OUTPUT ${D_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_outdir}
    COMMAND $<TARGET_FILE:vpsc> build ${_src} -o ${D_OUTPUT} ${_base} ${D_OPTIONS}
    DEPENDS vpsc ${_src} ${_code} ${D_DEPENDS}
      ${CMAKE_SOURCE_DIR}/engine/core/module_abi.h
      ${CMAKE_SOURCE_DIR}/tools/vpsc/module.ld
    COMMENT "Compiling virus database ${D_OUTPUT}"
    VERBATIM)
  add_custom_target(${D_NAME} ${_all} DEPENDS ${D_OUTPUT})
endfunction()

function(velto_database_test_dependency target)
  foreach(_db ${ARGN})
    add_dependencies(${target} ${_db})
  endforeach()
endfunction()
