qm_test(process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp LIBS qm_process)
qm_test(browser_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/browser_test.cpp LIBS qm_process)
