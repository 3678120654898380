# Web-page encoding speed: lib_web_encode against a 256-entry table loop
# (a timed command printing the ratio).
add_executable(bench_webenc ${CMAKE_CURRENT_LIST_DIR}/bench_webenc_main.cpp
                            ${CMAKE_CURRENT_LIST_DIR}/periphery_webenc.cpp)
target_link_libraries(bench_webenc PRIVATE vlcommon)
