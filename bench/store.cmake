add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
target_link_libraries(store_bench PRIVATE qm_agent benchmark::benchmark)
target_include_directories(store_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
