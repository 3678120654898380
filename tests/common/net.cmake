# Network and child-process tests of the common library (label "net"): the
# TCP channel, the HTTP/1.0 download against the scripted peer, python3's
# http.server and nginx on loopback, and the child-process layer. (One
# label only: the discovered tests take a single label.)
add_executable(net_child ${CMAKE_CURRENT_SOURCE_DIR}/net/net_child.cpp)

add_executable(netprobe ${CMAKE_CURRENT_SOURCE_DIR}/net/netprobe.cpp)
target_link_libraries(netprobe PRIVATE vlcommon)

foreach(_t tcplib_channel_nettest tcplib_download_nettest spawn_child_nettest)
  velto_gtest(NAME ${_t} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${_t}.cpp LIBS vlcommon
              LABELS net)
  target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net)
  target_compile_definitions(${_t} PRIVATE NET_CHILD="$<TARGET_FILE:net_child>")
  add_dependencies(${_t} net_child)
endforeach()

# Whole-program checks through the probe, against real servers and tools.
add_test(NAME net_acceptance
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/net/acceptance.sh $<TARGET_FILE:netprobe>
                 $<TARGET_FILE:net_child>)
set_tests_properties(net_acceptance PROPERTIES LABELS "common;net" TIMEOUT 300)

# Download speed against curl (Google Benchmark; not run by ctest).
if(benchmark_FOUND)
  add_executable(net_download_bench ${CMAKE_CURRENT_SOURCE_DIR}/net/download_bench.cpp)
  target_include_directories(net_download_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/net)
  target_link_libraries(net_download_bench PRIVATE vlcommon GTest::gtest benchmark::benchmark)
  target_compile_definitions(net_download_bench PRIVATE VELTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
