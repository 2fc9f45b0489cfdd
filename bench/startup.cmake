# Start-up time to the tray and idle memory of the real program (a timing script
# copied beside the program as bench_startup).
add_custom_target(bench_startup
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/startup.sh
            ${CMAKE_BINARY_DIR}/bin/bench_startup
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/startup.sh
    VERBATIM)
add_dependencies(bench_startup kxmanager tksim tkmw_a)
# The floor it is measured against: a minimal Qt program with a tray icon and a
# small window.
add_executable(bench_trayfloor ${CMAKE_CURRENT_LIST_DIR}/trayfloor.cpp)
target_link_libraries(bench_trayfloor PRIVATE Qt6::Widgets)
add_dependencies(bench_startup bench_trayfloor)
