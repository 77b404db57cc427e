qm_test(backend_schema_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_schema_test.cpp PROPERTIES TIMEOUT 120)
