# The thread-sanitizer run of scripts/test.sh picks these by their area label.
kx_add_test(monitor_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DeviceMonitorTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/WaitPacerTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SimHarness.cpp
    LIBS kx_monitor kx_token kx_platform kx_text
    LABELS unit monitor)
add_dependencies(monitor_test tkmw_a tkmw_b tksim)
