# The virtual middleware's own suite (tksim, fault switches, images, events);
# the contract cases every middleware passes are in tests/contract. It loads
# the library named by TK_CONTRACT_LIB (default: libtkmw_a.so beside the test)
# and is registered once per shipped build of the simulator.
kx_add_test(sim_contract_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SimContract/sim_contract_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SimContract/sim_fixture.cpp
    LIBS kx_middleware_binding OpenSSL::Crypto SQLite::SQLite3 ${CMAKE_DL_LIBS} Threads::Threads
    LABELS unit sim)
add_dependencies(sim_contract_test tkmw_a tkmw_b tkmw_noconnect tksim)
gtest_discover_tests(sim_contract_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "tkmw_b."
    TEST_LIST sim_contract_test_b_TESTS)
kx_label_discovered(sim_contract_test LIST sim_contract_test_b_TESTS LABELS unit sim
    ENVIRONMENT "TK_CONTRACT_LIB=${CMAKE_BINARY_DIR}/bin/libtkmw_b.so")
