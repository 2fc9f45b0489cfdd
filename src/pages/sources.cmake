# pages/: device information page, PIN page, PIN prompt (widgets).
if(TARGET kx_widgets)
    target_sources(kx_widgets PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/CKxKeyInfoMgrDlg.cpp
        ${CMAKE_CURRENT_LIST_DIR}/CKxPinMgrDlg.cpp
    )
endif()
