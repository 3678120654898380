# The checked copy of messages named by others (label "hostile": the
# discovered tests take a single label).
velto_gtest(NAME copy_hostiletest SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/copy_hostiletest.cpp
            LIBS vlcommon LABELS hostile)
