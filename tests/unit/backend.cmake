qm_test(backend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_test.cpp LIBS qm_backend)
qm_test(backend_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_session_test.cpp
  LIBS qm_backend qm_agent qm_fakes PROPERTIES TIMEOUT 120)
