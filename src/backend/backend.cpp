#include "backend/backend.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace qm::backend {
namespace {

constexpr const char* kDefaultUrl = "https://qmrkagentteam.supabase.co";
constexpr const char* kDefaultKey = "sb_publishable_qmrk_agent_team_0001";

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return fallback;
    return value;
}

}  // namespace

std::string get_supabase_url() { return setting("VITE_SUPABASE_URL", kDefaultUrl); }

std::string get_supabase_key() { return setting("VITE_SUPABASE_PUBLIC_KEY", kDefaultKey); }

http::Request request(std::string method, std::string_view path, const std::string& access_token,
                      std::string_view prefer) {
    http::Request out;
    out.method = std::move(method);
    out.url = get_supabase_url() + std::string(path);
    out.headers.emplace_back("apikey", get_supabase_key());
    if (!prefer.empty()) out.headers.emplace_back("Prefer", std::string(prefer));
    out.bearer_token = access_token;
    return out;
}

void set_json_body(http::Request& request, const ojson& body) {
    request.body = to_json_text(body);
    request.content_type = "application/json";
}

}  // namespace qm::backend
