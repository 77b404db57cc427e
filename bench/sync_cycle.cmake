# Needs the fake services of the tests.
if(QUILLMARK_TESTS)
  add_executable(sync_cycle_bench ${CMAKE_CURRENT_LIST_DIR}/sync_cycle_bench.cpp)
  target_link_libraries(sync_cycle_bench PRIVATE qm_sync qm_agent qm_fakes benchmark::benchmark)
  target_include_directories(sync_cycle_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
