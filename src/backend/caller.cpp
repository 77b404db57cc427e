#include "backend/caller.hpp"

namespace qm::backend {

std::string error_code(const http::Response& response) {
    if (!response.body_error.empty()) return {};
    auto body = response.json_body();
    if (!body || !body->is_object()) return {};
    for (const char* key : {"code", "error_code"}) {
        auto it = body->find(key);
        if (it != body->end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

bool needs_renewal(long status, std::string_view code) {
    return status == 401 || code == "PGRST301" || code == "PGRST302" || code == "PGRST303" || code == "bad_jwt";
}

Result<http::Response> BackendCaller::send(http::Request request) const {
    request.bearer_token = session_.access_token;
    request.timeout_ms = 30000;
    return http::send(request);
}

Result<http::Response> BackendCaller::send_renewing(http::Request request,
                                                    const std::function<void(const http::Response&)>& on_refused,
                                                    const std::function<void(const std::string&)>& on_renewal_failed) {
    auto response = send(request);
    if (!response || !needs_renewal(response->status, error_code(*response))) return response;
    if (on_refused) on_refused(*response);
    auto renewed = refresh_supabase_token(session_);
    if (!renewed) {
        if (on_renewal_failed) on_renewal_failed(renewed.error());
        return response;
    }
    session_ = *renewed;
    return send(std::move(request));
}

}  // namespace qm::backend
