# cert/: certificate records, parsing and the token walks (kx_cert); the
# certificate page, import and viewer widgets go to kx_widgets.
target_sources(kx_cert PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CertDetails.h
    ${CMAKE_CURRENT_LIST_DIR}/CertDetails.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CertRecord.h
    ${CMAKE_CURRENT_LIST_DIR}/CertParser.h
    ${CMAKE_CURRENT_LIST_DIR}/CertParser.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ContainerWalk.h
    ${CMAKE_CURRENT_LIST_DIR}/ContainerWalk.cpp
)
if(TARGET kx_widgets)
    target_sources(kx_widgets PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/CKxCertMgrDlg.cpp
    )
endif()
