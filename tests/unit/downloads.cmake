qm_test(downloads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/downloads_test.cpp LIBS qm_shell_core)
