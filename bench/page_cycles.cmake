# Memory of the window's web process over 200 capture cycles driven through the page:
#   cmake --build <build> --target page_cycles_bench && <build>/bench/page_cycles_bench
# Needs the end-to-end test support, which sanitizer builds leave out.
if(QUILLMARK_TESTS AND NOT QUILLMARK_SANITIZE)
  add_executable(page_cycles_bench ${CMAKE_CURRENT_LIST_DIR}/page_cycles.cpp)
  target_link_libraries(page_cycles_bench PRIVATE qm_e2e_shell_support qm_fakes)
  target_include_directories(page_cycles_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(page_cycles_bench PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
  add_dependencies(page_cycles_bench quillmark)
endif()
