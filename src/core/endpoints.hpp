// Base addresses of the services the agent talks to. Each can be pointed elsewhere
// through an environment variable (read at every use), which the tests do to reach
// their fakes on 127.0.0.1; the real addresses are the defaults.
#pragma once

#include <string>

namespace qm::endpoints {

// The local model server (llama-server): "http://localhost:8080".
// Override: QUILLMARK_LLM_URL.
std::string llm_base_url();

// Value of an environment variable, or fallback when it is unset or empty.
std::string env_or(const char* name, const char* fallback);

}  // namespace qm::endpoints
