# Cloud sync through the real program against the fake team backend and model server.
# Mostly waiting: a high cost makes CTest start these first, beside the others.
qm_test(sync_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_flow_test.cpp
  LIBS qm_e2e_shell_support qm_fakes qm_store PROPERTIES TIMEOUT 300 COST 60)
target_compile_definitions(sync_flow_test PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
add_dependencies(sync_flow_test quillmark)
