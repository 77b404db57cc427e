// Base addresses of the issue trackers' services. The real public addresses are the
// defaults; each may be moved to this machine (and only to it) for tests through
// its environment variable, read at every use (see core/endpoints.hpp).
#pragma once

#include <string>

namespace qm::oauth {

// Atlassian's authorization service ("/authorize", "/oauth/token").
// Override: QUILLMARK_ATLASSIAN_AUTH_URL.
std::string atlassian_auth_url();
// The Atlassian API ("/oauth/token/accessible-resources", "/me", "/ex/jira/...").
// Override: QUILLMARK_ATLASSIAN_API_URL.
std::string atlassian_api_url();
// The host name of the Atlassian API, without scheme, port or path: the "audience"
// of a Jira authorization request.
std::string atlassian_api_host();
// Linear's web address ("/oauth/authorize"). Override: QUILLMARK_LINEAR_WEB_URL.
std::string linear_web_url();
// Linear's API ("/oauth/token", "/graphql"). Override: QUILLMARK_LINEAR_API_URL.
std::string linear_api_url();

// The host of an http(s) address ("api.atlassian.com"); empty when there is none.
std::string host_of(const std::string& url);

}  // namespace qm::oauth
