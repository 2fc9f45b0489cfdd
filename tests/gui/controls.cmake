# The program's own controls: key tables and shuffle of the on-screen keyboard,
# the owner-drawn buttons, the navigation bar and the keyboard, offscreen.
kx_add_test(controls_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/controls/KeyboardLayoutTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/controls/ButtonsTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/controls/KeyboardTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/GuiTestSupport.cpp
    LIBS kx_controls Qt6::Test
    LABELS gui keyboard)
