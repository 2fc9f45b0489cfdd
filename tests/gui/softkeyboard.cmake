# PINs typed only with the on-screen keyboard into the secure edit and the PIN
# prompt, against the virtual token middleware, offscreen.
kx_add_test(soft_keyboard_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/softkeyboard/SoftKeyboardPinTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/PinPromptDriver.cpp
        ${CMAKE_CURRENT_LIST_DIR}/MemoryScan.cpp
        ${CMAKE_CURRENT_LIST_DIR}/GuiTestSupport.cpp
        ${CMAKE_SOURCE_DIR}/tests/unit/SimHarness.cpp
    LIBS kx_widgets Qt6::Test
    LABELS gui pin keyboard)
add_dependencies(soft_keyboard_test tkmw_a tkmw_b tksim)
