# From `tksim insert` in another process to the monitor's post of code 1.
add_executable(bench_insertion ${CMAKE_CURRENT_LIST_DIR}/insertion.cpp
               ${CMAKE_SOURCE_DIR}/tests/unit/SimHarness.cpp)
target_include_directories(bench_insertion PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_insertion PRIVATE kx_monitor kx_token kx_platform kx_text)
add_dependencies(bench_insertion tkmw_a tksim)
