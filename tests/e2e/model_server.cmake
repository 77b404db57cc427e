# The local model server across two runs of the real program: the first ends by its
# close button or kill -9 without a Stop, the second starts a server at the first press;
# and a Start while another program holds port 8080. The program's port is fixed, so the
# cases run in a private network (X server, driver and program all inside it).
qm_test(model_server_test PRIVATE_NETWORK SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_server_test.cpp ${CMAKE_CURRENT_LIST_DIR}/page_backend.cpp
  LIBS qm_e2e_shell_support qm_fakes qm_process PROPERTIES TIMEOUT 400 COST 50)
target_compile_definitions(model_server_test PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
add_dependencies(model_server_test quillmark)
