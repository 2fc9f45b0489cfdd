# tools/: small command-line programs around the manager's data.
add_executable(kxstore ${CMAKE_CURRENT_LIST_DIR}/kxstore.cpp)
target_link_libraries(kxstore PRIVATE kx_cert kx_platform OpenSSL::Crypto)
