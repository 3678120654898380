# Tests of the common library's encoders, e-mail and URL texts, scrambler and
# console (label "periphery"): tables of cases, Python's urllib.parse,
# email.utils, stat, binascii and UTF-8 decoder, a C program on srand/rand
# built with the same compiler, OpenSSL's crypt, and python3's pty driving
# the probe.
foreach(_t text_test scramble_test periphery_probe_test)
  velto_gtest(NAME common_${_t} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/periphery/${_t}.cpp LIBS vlcommon
              LABELS periphery)
  target_include_directories(common_${_t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(common_${_t} PRIVATE VELTO_C_COMPILER="${CMAKE_C_COMPILER}")
  if(TARGET libprobe)
    add_dependencies(common_${_t} libprobe)
  endif()
endforeach()
