# Linux stand-ins for the platform services (logic only, no widgets).
target_sources(kx_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/BusListener.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BusMessageEvent.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CompanionVersion.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InstanceLock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MessageBus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ProcessLauncher.cpp
)
target_link_libraries(kx_platform PUBLIC ${CMAKE_DL_LIBS})
# The personal certificate store.
target_sources(kx_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CertStore.h
    ${CMAKE_CURRENT_LIST_DIR}/CertStore.cpp
)
