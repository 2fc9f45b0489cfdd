if(TARGET kx_controls)
kx_add_test(tray_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SystemTrayTest.cpp
    LIBS kx_controls Qt6::Core
    LABELS unit tray)
endif()
