kx_add_test(token_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TokenLibraryTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/MiddlewareTextTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SimHarness.cpp
    LIBS kx_token kx_text
    LABELS unit token)
add_dependencies(token_test tkmw_a tkmw_b tkmw_noconnect tksim)
