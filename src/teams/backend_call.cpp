#include "teams/backend_call.hpp"

namespace qm::teams {

Result<http::Response> BackendCaller::send(http::Request request) const {
    request.bearer_token = session_.access_token;
    request.timeout_ms = 30000;
    return http::send(request);
}

Result<http::Response> BackendCaller::send_renewing(http::Request request,
                                                    const std::function<void(const http::Response&)>& on_refused) {
    auto response = send(request);
    if (!response || (response->status != 401 && response->status != 403)) return response;
    if (on_refused) on_refused(*response);
    auto renewed = sync::refresh_supabase_token(session_);
    if (!renewed) return response;
    session_ = *renewed;
    auto again = send(std::move(request));
    if (!again) return fail(again.error());
    return again;
}

}  // namespace qm::teams
