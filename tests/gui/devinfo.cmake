# Device information page with the virtual token middleware, offscreen.
kx_add_test(devinfo_page_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/devinfo/KeyInfoPageTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/GuiTestSupport.cpp
        ${CMAKE_CURRENT_LIST_DIR}/PinPromptDriver.cpp
        ${CMAKE_SOURCE_DIR}/tests/unit/SimHarness.cpp
    LIBS kx_widgets Qt6::Test
    LABELS gui devinfo)
add_dependencies(devinfo_page_test tkmw_a tkmw_b tksim)
