qm_test(core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_test.cpp ${CMAKE_CURRENT_LIST_DIR}/time_test.cpp LIBS qm_core)
