# The page in the real window: sign-in, monitoring and capture cycles end to end.
qm_test(page_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_flow_test.cpp ${CMAKE_CURRENT_LIST_DIR}/page_backend.cpp
  LIBS qm_e2e_shell_support qm_fakes PROPERTIES TIMEOUT 240)
target_compile_definitions(page_flow_test PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
add_dependencies(page_flow_test quillmark)
# The page's web process ended: the page comes back, with monitoring as it was.
qm_test(web_process_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/web_process_test.cpp ${CMAKE_CURRENT_LIST_DIR}/page_backend.cpp
  LIBS qm_e2e_shell_support qm_fakes qm_store PROPERTIES TIMEOUT 400 COST 50)
target_compile_definitions(web_process_test PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
add_dependencies(web_process_test quillmark)
