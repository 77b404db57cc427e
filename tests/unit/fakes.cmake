qm_test(fake_services_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fake_services_test.cpp LIBS qm_fakes qm_http)
