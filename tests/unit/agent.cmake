qm_test(agent_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_test.cpp ${CMAKE_CURRENT_LIST_DIR}/history_test.cpp
  LIBS qm_agent)
qm_test(app_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_test.cpp LIBS qm_app)
