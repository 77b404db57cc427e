qm_test(shell_core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_core_test.cpp LIBS qm_shell_core)
if(QUILLMARK_DEV_SERVER)
  target_compile_definitions(shell_core_test PRIVATE QM_DEV_SERVER_BUILD)
endif()
