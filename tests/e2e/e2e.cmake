# End-to-end run of the real program on a private X desktop with a tray host;
# screenshots and the window's last state land in <build>/artifacts/e2e.
find_program(KX_BASH bash)
# The desktop's notification service of the run, recording what it is asked to show.
add_executable(kx_notification_recorder ${CMAKE_CURRENT_LIST_DIR}/NotificationRecorder.cpp)
target_link_libraries(kx_notification_recorder PRIVATE Qt6::DBus Qt6::Core)
set_target_properties(kx_notification_recorder PROPERTIES AUTOMOC ON)
add_test(NAME e2e_desktop
    COMMAND ${KX_BASH} ${CMAKE_CURRENT_LIST_DIR}/desktop_e2e.sh
            $<TARGET_FILE_DIR:kxmanager> ${CMAKE_BINARY_DIR}/artifacts/e2e)
set_tests_properties(e2e_desktop PROPERTIES LABELS "e2e;desktop" TIMEOUT 300)

# The console answers of the real program (no display needed).
add_test(NAME e2e_command_line
    COMMAND ${KX_BASH} ${CMAKE_CURRENT_LIST_DIR}/command_line.sh $<TARGET_FILE_DIR:kxmanager>)
set_tests_properties(e2e_command_line PROPERTIES LABELS "e2e;command-line" TIMEOUT 120)

# The PIN prompt, the PIN page and the certificate page played by a user with
# xdotool; screenshots in English and Chinese land in <build>/artifacts/e2e-pin.
add_test(NAME e2e_pin
    COMMAND ${KX_BASH} ${CMAKE_CURRENT_LIST_DIR}/pin_e2e.sh
            $<TARGET_FILE_DIR:kxmanager> ${CMAKE_BINARY_DIR}/artifacts/e2e-pin)
set_tests_properties(e2e_pin PROPERTIES LABELS "e2e;pin" TIMEOUT 300)

# The on-screen keyboard on a private desktop, read through the accessibility
# tree and clicked with xdotool; screenshots at scale 1 and 2 land in
# <build>/artifacts/keyboard-e2e.
add_test(NAME e2e_keyboard
    COMMAND ${KX_BASH} ${CMAKE_CURRENT_LIST_DIR}/keyboard_e2e.sh
            $<TARGET_FILE_DIR:kxmanager> ${CMAKE_BINARY_DIR}/artifacts/keyboard-e2e)
set_tests_properties(e2e_keyboard PROPERTIES LABELS "e2e;keyboard" TIMEOUT 300)

# A short soak: a few hundred insert/remove cycles of two tokens on the same
# desktop; fails when the manager's memory grows by more than the bound per
# cycle after the warm-up, or when its descriptors grow. scripts/soak.sh runs
# the long one. Runs on a loaded 2-core machine measured 0.2 to 0.6 kB per cycle
# (the heap still settling); the leaks mended so far cost 0.3 to 4.7 kB each.
add_test(NAME soak_short
    COMMAND ${KX_BASH} ${CMAKE_CURRENT_LIST_DIR}/soak_run.sh
            $<TARGET_FILE_DIR:kxmanager> ${CMAKE_BINARY_DIR}/artifacts/soak 300 --bound 2)
set_tests_properties(soak_short PROPERTIES LABELS "e2e;soak" TIMEOUT 600)

# A PKCS #12 import typed into the real dialogs (accessibility tree and X input).
add_test(NAME e2e_import
    COMMAND ${KX_BASH} ${CMAKE_CURRENT_LIST_DIR}/import_e2e.sh
            $<TARGET_FILE_DIR:kxmanager> ${CMAKE_BINARY_DIR}/artifacts/e2e-import)
set_tests_properties(e2e_import PROPERTIES LABELS "e2e;pfx" TIMEOUT 300)

# Ten kills of the manager during the registration of a token with 80
# certificates; scripts/kill-trial.sh runs the long trial.
add_test(NAME e2e_kill_trial
    COMMAND ${KX_BASH} ${CMAKE_CURRENT_LIST_DIR}/kill_trial.sh
            $<TARGET_FILE_DIR:kxmanager> ${CMAKE_BINARY_DIR}/artifacts/kill-trial 10)
set_tests_properties(e2e_kill_trial PROPERTIES LABELS "e2e;store" TIMEOUT 600)

# Two rounds of five simultaneous starts; scripts/race-start.sh runs the long one.
add_test(NAME e2e_race_start
    COMMAND ${KX_BASH} ${CMAKE_CURRENT_LIST_DIR}/race_start.sh
            $<TARGET_FILE_DIR:kxmanager> ${CMAKE_BINARY_DIR}/artifacts/race-start 5 2)
set_tests_properties(e2e_race_start PROPERTIES LABELS "e2e;startup" TIMEOUT 300)
