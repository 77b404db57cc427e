qm_test(http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp LIBS qm_http qm_fakes)
