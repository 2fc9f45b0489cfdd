# The main window with the virtual token middleware and a fake tray, offscreen.
kx_add_test(mainwindow_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/mainwindow/MainWindowTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/GuiTestSupport.cpp
        ${CMAKE_SOURCE_DIR}/tests/unit/SimHarness.cpp
    LIBS kx_widgets Qt6::Test
    LABELS gui mainwindow)
add_dependencies(mainwindow_test tkmw_a tkmw_b tkmw_noconnect tksim)
