# app/: string tables, configuration store and texts (kx_text); start-up,
# main window and message dialogs (kx_widgets).
target_sources(kx_text PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ConfigStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EventHold.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LanguageChoice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PinTextRule.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScopedConfigValue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ScopedTextOverride.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StringTable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Texts.cpp
)
qt_add_resources(kx_text kx_strings
    PREFIX "/strings"
    BASE ${CMAKE_SOURCE_DIR}/resources/strings
    FILES
        ${CMAKE_SOURCE_DIR}/resources/strings/en.json
        ${CMAKE_SOURCE_DIR}/resources/strings/ko.json
        ${CMAKE_SOURCE_DIR}/resources/strings/zh_CN.json
)
# Message dialogs (widgets).
if(TARGET kx_widgets)
    target_sources(kx_widgets PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/CKxMsgDlg.cpp
        ${CMAKE_CURRENT_LIST_DIR}/MessageBoxes.cpp
        ${CMAKE_CURRENT_LIST_DIR}/MessageCapture.cpp
    )
endif()
# Start-up and the program itself (widgets).
if(TARGET kx_widgets)
    target_sources(kx_widgets PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/CKxManagerApp.cpp
        ${CMAKE_CURRENT_LIST_DIR}/CKxManagerDlg.cpp
        ${CMAKE_CURRENT_LIST_DIR}/CAboutDlg.cpp
        ${CMAKE_CURRENT_LIST_DIR}/StartupTestLog.cpp
    )
    add_executable(kxmanager ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
    target_link_libraries(kxmanager PRIVATE kx_widgets)
endif()
