# The program's own controls: the owner-drawn buttons and the navigation bar,
# offscreen.
kx_add_test(controls_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/controls/ButtonsTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/GuiTestSupport.cpp
    LIBS kx_controls Qt6::Test
    LABELS gui)
