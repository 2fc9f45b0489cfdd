# Message dialogs: transient window, asynchronous and modal boxes, offscreen.
kx_add_test(msgdlg_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/msgdlg/MessageBoxesTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/GuiTestSupport.cpp
    LIBS kx_widgets
    LABELS gui texts)
