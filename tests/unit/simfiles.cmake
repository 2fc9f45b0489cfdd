# How the virtual middleware treats files it did not write: hostile reader
# entries and token images, private token files, the PIN record, and the bound
# on connections left open by a caller.
kx_add_test(sim_files_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SimFiles/sim_files_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SimContract/sim_fixture.cpp
    LIBS kx_middleware_binding OpenSSL::Crypto SQLite::SQLite3 ${CMAKE_DL_LIBS} Threads::Threads
    LABELS unit sim)
add_dependencies(sim_files_test tkmw_a tksim)
