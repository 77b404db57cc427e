qm_test(core_calls_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/call_test.cpp ${CMAKE_CURRENT_LIST_DIR}/serial_worker_test.cpp
  LIBS qm_core)
