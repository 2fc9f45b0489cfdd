if(TARGET kx_controls)
kx_add_test(tray_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemTrayTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/BalloonPacerTest.cpp
    LIBS kx_controls Qt6::Core
    LABELS unit tray)
endif()
