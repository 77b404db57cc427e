qm_test(capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  LIBS qm_capture PkgConfig::GLIB)

qm_test(capture_x11_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_x11_test.cpp
  LIBS qm_capture qm_fakes PkgConfig::XCB)

qm_test(capture_wayland_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_wayland_test.cpp
  LIBS qm_capture PkgConfig::GLIB PkgConfig::WAYLAND_SERVER)

qm_test(capture_memory_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_memory_test.cpp
  LIBS qm_capture)
