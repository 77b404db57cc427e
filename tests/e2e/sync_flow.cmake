# Cloud sync through the real program against the fake team backend and model server.
qm_test(sync_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_flow_test.cpp
  LIBS qm_e2e_shell_support qm_fakes qm_store PROPERTIES TIMEOUT 300)
target_compile_definitions(sync_flow_test PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
add_dependencies(sync_flow_test quillmark)
