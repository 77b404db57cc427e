// Base addresses of the services the agent talks to. Tests move some of them to
// their fakes on 127.0.0.1 through environment variables (read at every use); such
// an override is honoured only when it names this machine, so that a settings file
// can never send screenshots or tokens to another host. The real addresses are the
// defaults.
#pragma once

#include <string>

namespace qm::endpoints {

// The local model server (llama-server): "http://localhost:8080".
// Override: QUILLMARK_LLM_URL (loopback only).
std::string llm_base_url();

// The model named in every request to the local model server and in its status
// answers; it does not follow the agent's `vision_model` setting.
inline constexpr const char* kLocalModelName = "Qwen3-VL-2B-Instruct";

// True when url is an http(s) address whose host is 127.0.0.0/8, [::1] or localhost,
// with no user information before the host.
bool is_loopback_url(const std::string& url);

// The value of the environment variable name when it is set, not empty and a
// loopback address; otherwise fallback. A value that is ignored because it names
// another host is reported once per process and value with one line on standard
// output.
std::string loopback_override(const char* name, const char* fallback);

}  // namespace qm::endpoints
