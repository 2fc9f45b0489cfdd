# The secure PIN edit, the PIN prompt and the PIN page, offscreen, against the
# virtual token middleware.
kx_add_test(pin_prompt_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/pin/SecureEditTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pin/PinPromptTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pin/PinPageTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/PinPromptDriver.cpp
        ${CMAKE_CURRENT_LIST_DIR}/MemoryScan.cpp
        ${CMAKE_CURRENT_LIST_DIR}/GuiTestSupport.cpp
        ${CMAKE_SOURCE_DIR}/tests/unit/SimHarness.cpp
    LIBS kx_widgets Qt6::Test
    LABELS gui pin)
add_dependencies(pin_prompt_test tkmw_a tkmw_b tksim)
