# Certificate page and viewer with the virtual token middleware, offscreen.
kx_add_test(cert_page_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/certpage/CertPageTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/certpage/CertViewerTest.cpp
        ${CMAKE_SOURCE_DIR}/tests/unit/certs/TestCerts.cpp
        ${CMAKE_CURRENT_LIST_DIR}/PinPromptDriver.cpp
        ${CMAKE_CURRENT_LIST_DIR}/GuiTestSupport.cpp
        ${CMAKE_SOURCE_DIR}/tests/unit/SimHarness.cpp
    LIBS kx_widgets Qt6::Test
    LABELS gui certs)
add_dependencies(cert_page_test tkmw_a tkmw_b tksim)
target_compile_definitions(cert_page_test PRIVATE
    KX_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
target_link_libraries(cert_page_test PRIVATE OpenSSL::Crypto)
