# PKCS #12 import: reading files, the key kind, and the import against the virtual
# middleware. The fixtures are made by tests/fixtures/pfx/make.sh at run time.
set(KX_PFX_TEST_SUPPORT
    ${CMAKE_CURRENT_LIST_DIR}/pfx/PfxFixtures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/certs/TestCerts.cpp)

kx_add_test(pfx_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pfx/PfxKeyKindTest.cpp ${KX_PFX_TEST_SUPPORT}
    LIBS kx_cert kx_platform kx_token kx_text OpenSSL::Crypto
    LABELS unit pfx)

kx_add_test(pfx_sim_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pfx/PfxImportSimTest.cpp ${KX_PFX_TEST_SUPPORT}
            ${CMAKE_CURRENT_LIST_DIR}/SimHarness.cpp
    LIBS kx_monitor kx_cert kx_platform kx_token kx_text OpenSSL::Crypto
    LABELS unit pfx)
add_dependencies(pfx_sim_test tkmw_a tksim)

foreach(t pfx_test pfx_sim_test)
    target_compile_definitions(${t} PRIVATE
        KX_PFX_MAKE="${CMAKE_SOURCE_DIR}/tests/fixtures/pfx/make.sh"
        KX_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
endforeach()
