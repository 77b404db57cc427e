qm_test(backend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_test.cpp LIBS qm_backend)
