# The capture on a real wlroots compositor: headless sway with two outputs, PipeWire and
# the desktop portal (xdg-desktop-portal, -wlr and -gtk) on a private session bus.
add_executable(wayland_capture_probe ${CMAKE_CURRENT_LIST_DIR}/wayland_capture_probe.cpp)
target_link_libraries(wayland_capture_probe PRIVATE qm_capture PkgConfig::GLIB)

qm_test(wayland_capture_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wayland_capture_test.cpp
  LIBS qm_capture PkgConfig::GLIB PROPERTIES TIMEOUT 300)
target_compile_definitions(wayland_capture_test PRIVATE QM_WAYLAND_PROBE="$<TARGET_FILE:wayland_capture_probe>")
add_dependencies(wayland_capture_test wayland_capture_probe)
