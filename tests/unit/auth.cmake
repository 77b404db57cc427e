qm_test(auth_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/auth_session_test.cpp LIBS qm_app qm_fakes)
qm_test(sign_in_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sign_in_test.cpp LIBS qm_app qm_fakes)
qm_test(sign_in_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sign_in_record_test.cpp LIBS qm_app qm_fakes)
