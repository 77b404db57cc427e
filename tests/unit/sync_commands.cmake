qm_test(sync_commands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_commands_test.cpp LIBS qm_app qm_fakes)
