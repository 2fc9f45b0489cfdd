# The certificate pass on one virtual token of 1 to 1000 certificates (and, when
# SoftHSM2's tools are installed, their listing of the same certificates).
add_executable(bench_certpass ${CMAKE_CURRENT_LIST_DIR}/certpass.cpp)
target_link_libraries(bench_certpass PRIVATE kx_monitor kx_cert kx_token kx_platform kx_text
                      OpenSSL::Crypto)
add_dependencies(bench_certpass tkmw_a tksim)
