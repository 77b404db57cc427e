qm_test(http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp LIBS qm_http qm_fakes z)
qm_test(peer_answers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_answers_test.cpp LIBS qm_app qm_vision qm_fakes)
