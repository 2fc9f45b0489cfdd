# The PKCS #12 import dialogs and command, offscreen, against the virtual token
# middleware; fixtures made by tests/fixtures/pfx/make.sh at run time.
kx_add_test(pfx_dialogs_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/pfx/PfxImportDialogsTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/pfx/CertPageImportTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/PinPromptDriver.cpp
        ${CMAKE_CURRENT_LIST_DIR}/MemoryScan.cpp
        ${CMAKE_CURRENT_LIST_DIR}/GuiTestSupport.cpp
        ${CMAKE_SOURCE_DIR}/tests/unit/SimHarness.cpp
        ${CMAKE_SOURCE_DIR}/tests/unit/pfx/PfxFixtures.cpp
        ${CMAKE_SOURCE_DIR}/tests/unit/certs/TestCerts.cpp
    LIBS kx_widgets Qt6::Test OpenSSL::Crypto
    LABELS gui pfx)
add_dependencies(pfx_dialogs_test tkmw_a tksim)
target_compile_definitions(pfx_dialogs_test PRIVATE
    KX_PFX_MAKE="${CMAKE_SOURCE_DIR}/tests/fixtures/pfx/make.sh"
    KX_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    KX_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts/pfx")
