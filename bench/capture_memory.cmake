# Memory of the real program over many capture cycles driven through the page bridge:
#   cmake --build <build> --target bench_capture_memory
# Needs the end-to-end test support, which sanitizer builds leave out.
if(QUILLMARK_TESTS AND NOT QUILLMARK_SANITIZE)
  add_executable(capture_memory_bench ${CMAKE_CURRENT_LIST_DIR}/capture_memory.cpp)
  target_link_libraries(capture_memory_bench PRIVATE qm_e2e_shell_support qm_fakes PkgConfig::XCB)
  target_include_directories(capture_memory_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/unit)
  add_custom_target(bench_capture_memory
    COMMAND capture_memory_bench $<TARGET_FILE:quillmark> 150 25
    DEPENDS capture_memory_bench quillmark
    USES_TERMINAL
    VERBATIM)
endif()
