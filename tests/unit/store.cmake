qm_test(store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp LIBS qm_store)
qm_test(store_records_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_records_test.cpp LIBS qm_store)
qm_test(store_ready_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_ready_test.cpp LIBS qm_app qm_fakes)
