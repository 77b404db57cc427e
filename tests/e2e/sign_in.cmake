# Whole browser sign-ins: the real listener on port 12345, the fake services and a
# stand-in browser. The cases run in a private network, so the fixed port never
# collides with another test and nothing can leave the machine.
qm_test(sign_in_flow_test PRIVATE_NETWORK SOURCES ${CMAKE_CURRENT_LIST_DIR}/sign_in_flow_test.cpp
  LIBS qm_app qm_fakes PROPERTIES TIMEOUT 120)
target_compile_definitions(sign_in_flow_test PRIVATE QM_FAKE_BROWSER="$<TARGET_FILE:fake_browser>")
add_dependencies(sign_in_flow_test fake_browser)
