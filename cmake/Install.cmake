# Install rules and the Debian packages.
#
#   cmake --install build                 everything under the prefix (/usr unless told)
#   cd build && cpack -G DEB              kxmanager_<v>_<arch>.deb and kxmanager-sim_<v>_<arch>.deb
#
# Two components: "main" is the manager, kxstore, the desktop files, icons, man
# pages and, when it is built, the PKCS #11 middleware under the two names the
# loader looks for in the system library directory. "sim" is the middleware of
# virtual tokens with tksim, in a folder of its own so that it never stands in
# for the system middleware; tests and demos point the manager at it.

# The loader's second place is the system library directory, so the package and
# a plain `cmake --install` go to /usr; CMake's own default (/usr/local) would put
# the system middleware where the loader never looks. Install elsewhere with
# `cmake --install build --prefix DIR`.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(KX_APP_ID "org.kxmanager.KxManager")
set(KX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(KX_SIM_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/kxmanager/sim)

if(TARGET kxmanager)
    install(TARGETS kxmanager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT main)
endif()
install(TARGETS kxstore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT main)

# The system middleware: the PKCS #11 one under both names of the file name rule.
# Without it nothing is installed under those names, so a virtual middleware can
# never be taken for a real one.
if(TARGET tkmw_p11)
    foreach(name libtkmw_a.so libtkmw_b.so)
        install(FILES $<TARGET_FILE:tkmw_p11> DESTINATION ${CMAKE_INSTALL_LIBDIR}
                RENAME ${name} COMPONENT main
                PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endforeach()
endif()

install(FILES ${KX_PACKAGING_DIR}/${KX_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT main)
install(FILES ${KX_PACKAGING_DIR}/${KX_APP_ID}-autostart.desktop
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart COMPONENT main)
install(FILES ${KX_PACKAGING_DIR}/${KX_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT main)
install(FILES ${KX_PACKAGING_DIR}/icons/${KX_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT main)
foreach(size 16 24 32 48 64 128 256)
    install(FILES ${KX_PACKAGING_DIR}/icons/${KX_APP_ID}-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${KX_APP_ID}.png COMPONENT main)
endforeach()

# Man pages, compressed as Debian's policy wants them.
find_program(KX_GZIP gzip REQUIRED)
foreach(page kxmanager.1 kxstore.1 tksim.1)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${KX_GZIP} -9n -c ${KX_PACKAGING_DIR}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
        DEPENDS ${KX_PACKAGING_DIR}/man/${page} VERBATIM)
    list(APPEND kx_man_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(kx_man_pages ALL DEPENDS ${kx_man_pages})
install(FILES ${CMAKE_BINARY_DIR}/man/kxmanager.1.gz ${CMAKE_BINARY_DIR}/man/kxstore.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT main)

# The virtual middleware and its tool, for tests and demos.
install(TARGETS tkmw_a tkmw_b LIBRARY DESTINATION ${KX_SIM_INSTALL_DIR} COMPONENT sim)
install(TARGETS tksim RUNTIME DESTINATION ${KX_SIM_INSTALL_DIR} COMPONENT sim)
install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tksim\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"../${KX_SIM_INSTALL_DIR}/tksim\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
" COMPONENT sim)
install(FILES ${CMAKE_BINARY_DIR}/man/tksim.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT sim)

# Debian packages.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kxmanager")
set(CPACK_PACKAGE_VENDOR "The KxManager developers")
set(CPACK_PACKAGE_CONTACT "The KxManager developers <kxmanager@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL main sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME "kxmanager")
set(CPACK_DEBIAN_SIM_PACKAGE_NAME "kxmanager-sim")
set(CPACK_COMPONENT_MAIN_DESCRIPTION
    "Manager of USB cryptographic tokens for the desktop\n"
    "Lists the tokens plugged in, announces insertions and removals from the tray\n"
    "(or by desktop notifications), shows device information, certificates and PIN\n"
    "operations, and registers the certificates in the personal certificate store.")
set(CPACK_COMPONENT_SIM_DESCRIPTION
    "Virtual tokens for KxManager, for tests and demonstrations\n"
    "A token middleware of virtual tokens and the tksim tool that makes and plugs\n"
    "them. Installed apart from the system middleware; point the manager at it with\n"
    "KX_MIDDLEWARE=/${KX_SIM_INSTALL_DIR}/libtkmw_a.so.")
set(CPACK_COMPONENT_SIM_DEPENDS main)
# The PKCS #11 middleware reaches readers through the PC/SC daemon.
if(TARGET tkmw_p11)
    set(CPACK_DEBIAN_MAIN_PACKAGE_RECOMMENDS "pcscd")
endif()
include(CPack)

# Checks of the installed files: the desktop entries, the AppStream file, icons
# and man pages as a user's system would see them, and the packages' contents.
# Sanitizer and core-only trees leave them to the normal build.
if(KX_CORE_ONLY OR KX_SANITIZE)
    return()
endif()
find_program(KX_BASH bash)
add_test(NAME install_desktop_files
    COMMAND ${KX_BASH} ${CMAKE_SOURCE_DIR}/scripts/check-install.sh ${CMAKE_BINARY_DIR})
set_tests_properties(install_desktop_files PROPERTIES LABELS "install;packaging" TIMEOUT 300)
add_test(NAME install_packages
    COMMAND ${KX_BASH} ${CMAKE_SOURCE_DIR}/scripts/package-trial.sh --contents ${CMAKE_BINARY_DIR})
set_tests_properties(install_packages PROPERTIES LABELS "install;packaging" TIMEOUT 600)
