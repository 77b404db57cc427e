qm_test(teams_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/teams_test.cpp LIBS qm_teams qm_agent qm_fakes PROPERTIES TIMEOUT 120)
