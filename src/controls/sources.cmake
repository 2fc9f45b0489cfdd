# controls/: the tray's state machine and menu model are logic (kx_platform: the
# stand-in of the notification area); the widgets sit in kx_widgets.
target_sources(kx_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/TrayMenu.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TrayCommandEvent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CSystemTray.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MySystemTray.cpp
)
