# monitor/: device monitor and its thread, certificate propagation, insert checks
target_sources(kx_monitor PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/DeviceRecord.h
    ${CMAKE_CURRENT_LIST_DIR}/DeviceMonitor.h
    ${CMAKE_CURRENT_LIST_DIR}/DeviceMonitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CertificatePass.h
    ${CMAKE_CURRENT_LIST_DIR}/CertificatePass.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InsertActions.h
    ${CMAKE_CURRENT_LIST_DIR}/InsertActions.cpp
)
target_sources(kx_monitor PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CertPropagation.h
    ${CMAKE_CURRENT_LIST_DIR}/CertPropagation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InsertChecks.h
    ${CMAKE_CURRENT_LIST_DIR}/InsertChecks.cpp
)
