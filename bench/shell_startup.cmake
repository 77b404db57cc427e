# Start-up time and memory of the app's window against a bare GTK + WebKit window:
#   cmake --build <build> --target bench_shell_startup
find_package(Python3 COMPONENTS Interpreter)
if(TARGET quillmark AND Python3_Interpreter_FOUND)
  pkg_check_modules(BENCH_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(BENCH_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  add_executable(bare_window ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
  target_link_libraries(bare_window PRIVATE PkgConfig::BENCH_GTK3 PkgConfig::BENCH_WEBKIT)
  add_custom_target(bench_shell_startup
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/shell_startup.py
            $<TARGET_FILE:quillmark> $<TARGET_FILE:bare_window> 5
    DEPENDS quillmark bare_window
    USES_TERMINAL
    VERBATIM)
endif()
