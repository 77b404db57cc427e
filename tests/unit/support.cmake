# The test helpers that the other tests stand on.
qm_test(private_network_test PRIVATE_NETWORK SOURCES ${CMAKE_CURRENT_LIST_DIR}/private_network_test.cpp)
