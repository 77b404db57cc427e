// The issue trackers a developer signs in with, in one table: the OAuth client's
// variables, the scopes, the endpoints and the profile look-up of each. Base
// addresses: the real public ones are the defaults; each may be moved to this
// machine (and only to it) for tests through its environment variable, read at
// every use (see core/endpoints.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "oauth/oauth_client.hpp"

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

// The request that tells who owns a new access token (sent with it as bearer), and
// where the person's fields are in its answer.
struct ProfileLookup {
    const char* method;
    std::string (*url)();
    const char* body;               // JSON sent byte for byte; empty for none
    std::vector<const char*> path;  // the members leading to the person; none: the answer itself
    const char* id_key;
    const char* email_key;
    const char* name_key;
    const char* avatar_key;
};

struct Tracker {
    const char* provider;  // "jira": the name start_auth takes and the sign-in record's provider
    const char* title;     // "Jira", in the profile look-up's failure texts
    const char* client_id_variable;
    // Stands in for an unset client id where a flow takes one (the direct Jira
    // sign-in and the Jira token refresh); nullptr when no flow does.
    const char* client_id_placeholder;
    const char* client_secret_variable;
    std::vector<std::string> scopes;  // requested in this order
    std::string (*authorization_endpoint)();
    std::string (*token_endpoint)();
    // The "audience" the sign-in appends to the authorization address; nullptr: none.
    std::string (*audience)();
    ProfileLookup profile;
};

const Tracker& jira_tracker();
const Tracker& linear_tracker();
// The tracker named exactly provider; nullptr for any other name.
const Tracker* find_tracker(std::string_view provider);

// The client id variable's value (read at every call); nothing when it is unset or
// not UTF-8. An empty value is a value.
std::optional<std::string> client_id_of(const Tracker& tracker);
// The secret variable's value when it is set (an empty value included) and UTF-8.
std::optional<std::string> client_secret_of(const Tracker& tracker);
// The tracker's OAuth client with this id, the secret of its variable and REDIRECT_URI.
OAuthClient client_of(const Tracker& tracker, std::string client_id);

// Who the profile answer names.
struct TrackerPerson {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> avatar_url;
};
// The person at the look-up's path in answer; a field that is missing or not text
// is empty (the avatar absent), as is every field when the path leads nowhere.
TrackerPerson read_person(const Tracker& tracker, const json& answer);

}  // namespace qm::oauth
