#include "core/endpoints.hpp"

#include <cstdlib>

namespace qm::endpoints {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

std::string llm_base_url() { return env_or("QUILLMARK_LLM_URL", "http://localhost:8080"); }

}  // namespace qm::endpoints
