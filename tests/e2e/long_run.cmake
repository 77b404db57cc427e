# Thousands of answers back to back through the real program. Long: a high cost makes
# CTest start it first, beside the others.
qm_test(long_run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/long_run_test.cpp
  LIBS qm_e2e_shell_support qm_fakes PROPERTIES TIMEOUT 600 COST 80)
target_compile_definitions(long_run_test PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
add_dependencies(long_run_test quillmark)
