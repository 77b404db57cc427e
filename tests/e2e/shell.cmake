# The window program end to end: a private Xvfb, WebKitWebDriver and the real WebKit.
# ... and the base every driven test builds on (e2e_test.hpp).
add_library(qm_e2e_shell_support STATIC ${CMAKE_CURRENT_LIST_DIR}/shell_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp)
target_include_directories(qm_e2e_shell_support PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qm_e2e_shell_support PUBLIC qm_http qm_core qm_fakes GTest::gtest PRIVATE PkgConfig::XCB)

add_executable(shell_fixture ${CMAKE_CURRENT_LIST_DIR}/shell_fixture.cpp)
target_link_libraries(shell_fixture PRIVATE qm_shell)

qm_test(shell_bridge_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_bridge_test.cpp
  LIBS qm_e2e_shell_support PROPERTIES TIMEOUT 120)
target_compile_definitions(shell_bridge_test PRIVATE QM_SHELL_FIXTURE="$<TARGET_FILE:shell_fixture>")
add_dependencies(shell_bridge_test shell_fixture)

qm_test(shell_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp
  LIBS qm_e2e_shell_support qm_fakes PROPERTIES TIMEOUT 120)
target_compile_definitions(shell_test PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
add_dependencies(shell_test quillmark)

qm_test(agent_flow_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_flow_test.cpp
  LIBS qm_e2e_shell_support qm_fakes PROPERTIES TIMEOUT 180)
target_compile_definitions(agent_flow_test PRIVATE QM_E2E_APP="$<TARGET_FILE:quillmark>")
add_dependencies(agent_flow_test quillmark)
