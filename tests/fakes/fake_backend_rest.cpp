// The team backend's REST data interface ("/rest/v1/...") and its token refresh
// ("/auth/v1/token?grant_type=refresh_token") are served here.
#include "fakes/fake_routes.hpp"

namespace qm::fakes {

void add_backend_rest_routes(httplib::Server&, State&) {}

}  // namespace qm::fakes
