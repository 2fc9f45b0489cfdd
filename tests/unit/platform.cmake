# Platform stand-ins: message bus, instance lock, companion version. The tests
# start a helper process (kx_platform_peer) and a private dbus-daemon.

# The companion library, and a variant without its version value, kept out of
# bin/ so that only tests that ask for them find them.
set(KX_COMPANION_DIR ${CMAKE_BINARY_DIR}/fixtures/companion)
foreach(variant VerGuard20203 VerGuardNoVersion)
    add_library(${variant} SHARED ${CMAKE_SOURCE_DIR}/tests/fixtures/companion/VerGuard.c)
    set_target_properties(${variant} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY ${KX_COMPANION_DIR} C_VISIBILITY_PRESET hidden)
endforeach()
target_compile_definitions(VerGuardNoVersion PRIVATE KX_NO_FILE_VERSION)

add_executable(kx_platform_peer ${CMAKE_CURRENT_LIST_DIR}/PlatformPeer.cpp)
target_link_libraries(kx_platform_peer PRIVATE kx_platform)

kx_add_test(platform_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MessageBusTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/InstanceLockTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/CompanionVersionTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ProcessLauncherTest.cpp
    LIBS kx_platform Qt6::DBus
    LABELS unit platform)
target_compile_definitions(platform_tests PRIVATE
    KX_PLATFORM_PEER="$<TARGET_FILE:kx_platform_peer>"
    KX_COMPANION_DIR="${KX_COMPANION_DIR}")
add_dependencies(platform_tests kx_platform_peer VerGuard20203 VerGuardNoVersion)
