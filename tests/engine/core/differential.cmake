# The engine's pattern scans against a frozen reference copy of the
# matchers, and set 2 against pyahocorasick. The reference is built into
# this test (and the comparison benchmark) only, never into the engine.
velto_gtest(NAME pattern_differential_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pattern_differential.cpp ${CMAKE_CURRENT_SOURCE_DIR}/pattern_reference.cpp
  LIBS vl_core vl_packers vl_platform
  LABELS core differential)
