# controls/: the tray's state machine and menu model are logic (kx_platform: the
# stand-in of the notification area); the widgets sit in kx_widgets.
target_sources(kx_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/TrayMenu.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TrayCommandEvent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CSystemTray.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MySystemTray.cpp
)
if(TARGET kx_widgets)
    target_sources(kx_widgets PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/ProgramIcon.cpp
        ${CMAKE_CURRENT_LIST_DIR}/QtTrayShell.cpp
        ${CMAKE_CURRENT_LIST_DIR}/TrayWindowOps.cpp
        ${CMAKE_CURRENT_LIST_DIR}/CXTOutlookBar.cpp
    )
    qt_add_resources(kx_widgets kx_icons
        PREFIX "/icons"
        BASE ${CMAKE_SOURCE_DIR}/resources/icons
        FILES
            ${CMAKE_SOURCE_DIR}/resources/icons/174.png
            ${CMAKE_SOURCE_DIR}/resources/icons/141.png
            ${CMAKE_SOURCE_DIR}/resources/icons/139.png
    )
endif()
