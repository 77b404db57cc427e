qm_test(oauth_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/oauth_test.cpp LIBS qm_oauth)
