# Needs the fake model server of the tests.
if(QUILLMARK_TESTS)
  add_executable(capture_cycle_bench ${CMAKE_CURRENT_LIST_DIR}/capture_cycle.cpp)
  target_link_libraries(capture_cycle_bench PRIVATE qm_snapshot qm_fakes benchmark::benchmark PkgConfig::XCB)
  target_include_directories(capture_cycle_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/unit)
endif()
