# pages/: device information page, PIN page, PIN prompt (widgets).
if(TARGET kx_widgets)
    target_sources(kx_widgets PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/CKxKeyInfoMgrDlg.cpp
        ${CMAKE_CURRENT_LIST_DIR}/CKxPinMgrDlg.cpp
    )
endif()
# Device information reads and label write (logic, no widgets).
target_sources(kx_monitor PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoReader.h
    ${CMAKE_CURRENT_LIST_DIR}/DeviceInfoReader.cpp
)
# The user PIN question (widgets).
if(TARGET kx_widgets)
    target_sources(kx_widgets PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/PinPrompt.cpp
    )
endif()
