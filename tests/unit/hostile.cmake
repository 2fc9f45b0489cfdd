# The manager against the hostile middleware: the monitor thread, the
# certificate pass and the device-information reads on a library that lies.
kx_add_test(hostile_middleware_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/../hostile/HostileMiddlewareTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SimHarness.cpp
    LIBS kx_monitor kx_cert kx_token kx_platform kx_text
    LABELS unit hostile)
add_dependencies(hostile_middleware_test tkmw_hostile tksim)
