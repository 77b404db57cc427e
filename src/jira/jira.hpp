// The Jira Cloud client: the developer's Jira tokens and site id in the local store
// ("jira_access_token", "jira_refresh_token", "jira_cloud_id"), the token check and
// refresh, the open-issue search and the profile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "oauth/callback_listener.hpp"
#include "store/db.hpp"

namespace qm::jira {

struct JiraIssue {
    std::string key;
    std::string summary;
    std::string status;
};
ojson to_json(const JiraIssue& issue);

struct JiraUser {
    std::string display_name;
    std::string avatar_url;
    std::string email;
};
ojson to_json(const JiraUser& user);

// What became of the site-id look-up that follows storing new tokens.
struct SiteLookup {
    enum class Kind {
        Saved,
        NotSent,
        Nothing,
    };
    Kind kind = Kind::Nothing;
    std::string text;  // the site id (Saved) or the HTTP client's description (NotSent)
};

// Stores the access token, the refresh token when one is given (an older one stays
// otherwise), and the site id of the first accessible resource when the look-up
// finds one. Nothing when the store cannot be opened or a token is over its bound
// (then nothing is stored); a site id over its bound is not stored either.
std::optional<SiteLookup> store_tokens(const std::string& access_token,
                                       const std::optional<std::string>& refresh_token);
// store_tokens without a report.
void save_tokens(const std::string& access_token, const std::optional<std::string>& refresh_token);

// "VITE_JIRA_CLIENT_ID", or "YOUR_ATLASSIAN_CLIENT_ID" when unset or not UTF-8.
std::string get_client_id();
// "VITE_JIRA_CLIENT_SECRET" when set (an empty value included).
std::optional<std::string> get_client_secret();

Result<std::string> get_valid_token();
Result<std::string> refresh_access_token();

Result<std::vector<JiraIssue>> fetch_jira_tasks();
Result<std::vector<JiraIssue>> parse_jira_issues(const std::string& body);

Result<JiraUser> fetch_jira_profile();
// Builds the profile and stores its display name as "dev_name" on conn; a name over
// its bound is refused unstored.
Result<JiraUser> parse_jira_profile(const json& answer, db::Connection& conn);

// The direct Jira sign-in: opens the browser at Atlassian's authorization page and
// starts a listener that stores the Jira tokens (not a sign-in record).
Result<std::string> start_jira_oauth();
// What its listener does with one request (tests drive it without a browser).
oauth::CallbackAnswer handle_direct_callback(const oauth::CallbackRequest& request);
// Replaces the pending direct sign-in, as a start does.
void set_pending_verifier(std::optional<std::string> verifier, std::optional<std::string> expected_state);

}  // namespace qm::jira
