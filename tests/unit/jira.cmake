qm_test(jira_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/jira_test.cpp LIBS qm_app qm_fakes)
