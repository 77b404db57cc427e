# Start-up time and memory of the app's window against a bare GTK + WebKit window:
#   cmake --build <build> --target bench_shell_startup
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_executable(bare_window ${CMAKE_CURRENT_LIST_DIR}/bare_window.cpp)
  target_link_libraries(bare_window PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
  add_executable(screen_watch ${CMAKE_CURRENT_LIST_DIR}/screen_watch.cpp)
  target_link_libraries(screen_watch PRIVATE PkgConfig::XCB)
  add_custom_target(bench_shell_startup
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/shell_startup.py
            $<TARGET_FILE:quillmark> $<TARGET_FILE:bare_window> $<TARGET_FILE:screen_watch> 5
    DEPENDS quillmark bare_window screen_watch
    USES_TERMINAL
    VERBATIM)
endif()
