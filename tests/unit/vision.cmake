qm_test(vision_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vision_test.cpp
        LIBS qm_vision qm_classify qm_http qm_fakes)
