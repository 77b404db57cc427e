qm_test(backend_schema_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_schema_test.cpp
  LIBS qm_sync qm_auth qm_agent qm_fakes PROPERTIES TIMEOUT 240)
