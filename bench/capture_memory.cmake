# Memory of the real program over many capture cycles driven through the page bridge:
#   cmake --build <build> --target bench_capture_memory
if(TARGET qm_e2e_shell_support AND TARGET quillmark)
  pkg_check_modules(MEMORY_BENCH_XCB REQUIRED IMPORTED_TARGET xcb)
  add_executable(capture_memory_bench ${CMAKE_CURRENT_LIST_DIR}/capture_memory.cpp)
  target_link_libraries(capture_memory_bench PRIVATE qm_e2e_shell_support qm_fakes PkgConfig::MEMORY_BENCH_XCB)
  target_include_directories(capture_memory_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/unit)
  add_custom_target(bench_capture_memory
    COMMAND capture_memory_bench $<TARGET_FILE:quillmark> 150 25
    DEPENDS capture_memory_bench quillmark
    USES_TERMINAL
    VERBATIM)
endif()
