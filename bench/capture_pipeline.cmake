add_executable(capture_pipeline_bench ${CMAKE_CURRENT_LIST_DIR}/capture_pipeline.cpp)
target_include_directories(capture_pipeline_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
target_link_libraries(capture_pipeline_bench PRIVATE qm_capture benchmark::benchmark)
