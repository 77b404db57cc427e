qm_test(llm_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/llm_server_test.cpp LIBS qm_llm_server qm_fakes)
qm_test(ollama_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ollama_test.cpp LIBS qm_llm_server)
