# Certificate parsing, the personal store, registration and withdrawal, the token
# walks and the certificate pass.
set(KX_CERT_TEST_SUPPORT ${CMAKE_CURRENT_LIST_DIR}/certs/TestCerts.cpp)

kx_add_test(certs_test
    SOURCES ${KX_CERT_TEST_SUPPORT}
            ${CMAKE_CURRENT_LIST_DIR}/certs/CertParserTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/certs/CertStoreTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/certs/CertViewModelTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/certs/ContainerWalkTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/certs/InsertChecksTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/certs/KxStoreToolTest.cpp
    LIBS kx_monitor kx_cert kx_platform kx_token kx_text OpenSSL::Crypto SQLite::SQLite3
    LABELS unit certs)

kx_add_test(certs_sim_test
    SOURCES ${KX_CERT_TEST_SUPPORT}
            ${CMAKE_CURRENT_LIST_DIR}/certs/CertPassSimTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SimHarness.cpp
    LIBS kx_monitor kx_cert kx_platform kx_token kx_text OpenSSL::Crypto SQLite::SQLite3
    LABELS unit certs)
add_dependencies(certs_sim_test tkmw_a tksim)

target_compile_definitions(certs_test PRIVATE KX_KXSTORE="$<TARGET_FILE:kxstore>")
add_dependencies(certs_test kxstore)

foreach(t certs_test certs_sim_test)
    target_compile_definitions(${t} PRIVATE KX_FIXTURE_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
endforeach()
