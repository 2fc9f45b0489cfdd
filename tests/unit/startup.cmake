# Start-up of the program: name rules and the hand-over in-process, and real
# processes of kxmanager on a private session bus (offscreen).
if(TARGET kxmanager)
    kx_add_test(startup_tests
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupTest.cpp
        LIBS kx_widgets Qt6::DBus
        LABELS unit startup)
    target_compile_definitions(startup_tests PRIVATE KX_MANAGER="$<TARGET_FILE:kxmanager>")
    add_dependencies(startup_tests kxmanager)
    # The main window ends the program at once without a usable middleware beside
    # it (the Chinese build code's instance loads the second one).
    foreach(middleware tkmw_a tkmw_b)
        if(TARGET ${middleware})
            add_dependencies(startup_tests ${middleware})
        endif()
    endforeach()
endif()
