# The history dialog and the daily report through the real program.
qm_test(report_download_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/report_download_test.cpp
  LIBS qm_e2e_shell_support qm_fakes PROPERTIES TIMEOUT 180)
target_compile_definitions(report_download_test PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
add_dependencies(report_download_test quillmark)
