qm_test(classify_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/classify_test.cpp LIBS qm_classify)
