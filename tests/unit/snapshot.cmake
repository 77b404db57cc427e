qm_test(snapshot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_test.cpp LIBS qm_snapshot qm_fakes)
