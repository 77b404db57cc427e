qm_test(context_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/context_test.cpp
        LIBS qm_context qm_process qm_fakes PkgConfig::XCB)
