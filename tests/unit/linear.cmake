qm_test(linear_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/linear_test.cpp LIBS qm_app qm_fakes)
