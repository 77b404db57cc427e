# Commands whose peer answers after 20 s or more, through the real program.
# Mostly waiting: a high cost makes CTest start these first, beside the others.
qm_test(slow_answer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/slow_answer_test.cpp
  LIBS qm_e2e_shell_support qm_fakes PROPERTIES TIMEOUT 300 COST 60)
target_compile_definitions(slow_answer_test PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
add_dependencies(slow_answer_test quillmark)
