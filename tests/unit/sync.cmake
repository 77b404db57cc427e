qm_test(sync_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_cycle_test.cpp
  LIBS qm_sync qm_agent qm_fakes PROPERTIES TIMEOUT 300)
qm_test(sync_services_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_services_test.cpp
  LIBS qm_sync qm_teams qm_auth qm_agent qm_fakes PROPERTIES TIMEOUT 300)
