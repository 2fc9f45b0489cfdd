# The set-up check of kxmanager --doctor against the built middlewares.
kx_add_test(doctor_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DoctorTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SimHarness.cpp
    LIBS kx_monitor kx_token kx_platform kx_text
    LABELS unit doctor)
add_dependencies(doctor_test tkmw_a tkmw_b tkmw_noconnect tksim)
