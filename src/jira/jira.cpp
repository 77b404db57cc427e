#include "jira/jira.hpp"

#include "core/limits.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/form.hpp"
#include "http/http.hpp"
#include "oauth/oauth_client.hpp"
#include "oauth/trackers.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace qm::jira {
namespace {

// Atlassian's tokens are far shorter than the bound; a longer one is refused unstored.
Result<void> check_tokens(const std::string& access_token, const std::optional<std::string>& refresh_token) {
    return limits::check_lengths({{"the access token", access_token, limits::kTokenBytes},
                                  {"the refresh token", refresh_token.value_or(""), limits::kTokenBytes}});
}

http::Request api_get(const std::string& path, const std::string& token) {
    http::Request request;
    request.url = oauth::atlassian_api_url() + path;
    request.bearer_token = token;
    return request;
}

// "/ex/jira/<site>" with the site id percent-encoded, so a stored value can never
// reach another path.
std::string site_path(const std::string& cloud_id, const char* rest) {
    return "/ex/jira/" + http::percent_encode(cloud_id) + rest;
}

// A stored Jira setting, or missing when there is none; the store's own text when
// it cannot be opened. The connection is closed before the caller goes on.
Result<std::string> stored(store::Setting setting, const char* missing) {
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    auto value = store::read_setting(*conn, setting);
    if (!value) return fail(missing);
    return *value;
}

// After a 401: logs why, renews the token once and sends the request again with it.
// Only a success counts then; any other status is "<refused> <status text>".
Result<http::Response> send_renewed(http::Request request, const std::string& why, const std::string& refused) {
    log_line(why);
    auto renewed = refresh_access_token();
    if (!renewed) return fail(renewed.error());
    request.bearer_token = *renewed;
    auto again = http::send(request);
    if (!again) return fail(again.error());
    if (!again->ok()) return fail(refused + again->status_text());
    return again;
}

}  // namespace

ojson to_json(const JiraIssue& issue) {
    ojson out = ojson::object();
    out["key"] = issue.key;
    out["summary"] = issue.summary;
    out["status"] = issue.status;
    return out;
}

ojson to_json(const JiraUser& user) {
    ojson out = ojson::object();
    out["display_name"] = user.display_name;
    out["avatar_url"] = user.avatar_url;
    out["email"] = user.email;
    return out;
}

std::optional<SiteLookup> store_tokens(const std::string& access_token,
                                       const std::optional<std::string>& refresh_token) {
    if (auto bounded = check_tokens(access_token, refresh_token); !bounded) {
        log_line("[Jira] Tokens not stored: " + bounded.error());
        return std::nullopt;
    }
    auto conn = store::get_db_conn();
    if (!conn) return std::nullopt;
    (void)store::write_setting(*conn, store::Setting::JiraAccessToken, access_token);
    if (refresh_token) (void)store::write_setting(*conn, store::Setting::JiraRefreshToken, *refresh_token);
    auto response = http::send(api_get("/oauth/token/accessible-resources", access_token));
    if (!response) return SiteLookup{SiteLookup::Kind::NotSent, response.error()};
    auto body = response->json_body();
    if (!body || !body->is_array() || body->empty()) return SiteLookup{};
    const json& first = (*body)[0];
    if (!first.is_object() || !first.contains("id") || !first["id"].is_string()) return SiteLookup{};
    std::string id = first["id"];
    if (!limits::check_length("the Jira site id", id, limits::kTextBytes)) return SiteLookup{};
    (void)store::write_setting(*conn, store::Setting::JiraCloudId, id);
    return SiteLookup{SiteLookup::Kind::Saved, id};
}

void save_tokens(const std::string& access_token, const std::optional<std::string>& refresh_token) {
    store_tokens(access_token, refresh_token);
}

std::string get_client_id() {
    const oauth::Tracker& jira = oauth::jira_tracker();
    return oauth::client_id_of(jira).value_or(jira.client_id_placeholder);
}

std::optional<std::string> get_client_secret() { return oauth::client_secret_of(oauth::jira_tracker()); }

Result<std::string> get_valid_token() {
    auto stored_token = stored(store::Setting::JiraAccessToken, "Not connected to Jira");
    if (!stored_token) return fail(stored_token.error());
    const std::string& token = *stored_token;
    auto response = http::send(api_get("/oauth/token/accessible-resources", token));
    if (!response) {
        log_line("[Jira] Network check failed: " + response.error() + ", using cached token");
        return token;
    }
    if (response->status == 401) {
        log_line("[Jira] Access token expired, attempting refresh...");
        return refresh_access_token();
    }
    if (response->ok()) return token;
    return fail("Jira API error: " + response->status_text());
}

Result<std::string> refresh_access_token() {
    auto stored_refresh = stored(store::Setting::JiraRefreshToken, "No refresh token found. Please reconnect to Jira.");
    if (!stored_refresh) return fail(stored_refresh.error());
    const std::string& refresh_token = *stored_refresh;
    auto secret = get_client_secret();
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", get_client_id()}};
    if (secret) form.emplace_back("client_secret", *secret);

    http::Request request;
    request.method = "POST";
    request.url = oauth::jira_tracker().token_endpoint();
    request.content_type = "application/x-www-form-urlencoded";
    // This form has always sent a space as "%20"; a form reader takes either spelling.
    request.body = http::form_encode(form, http::Space::Percent);
    request.follow_redirects = false;
    auto response = http::send(request);
    if (!response) return fail("Failed to refresh token: " + response.error());
    if (!response->ok()) {
        // The answer is logged for diagnosis; a token service that echoes what it got
        // must not put the refresh token or the secret into the log.
        std::string body = redact(response->body_error.empty() ? response->body : "",
                                  {refresh_token, secret.value_or("")});
        log_line("[Jira] Token refresh failed: " + response->status_text() + " - " + body);
        return fail("Token refresh failed (" + response->status_text() + "). Please reconnect to Jira.");
    }
    auto body = response->json_body();
    if (!body) return fail(body.error());
    if (!body->is_object() || !body->contains("access_token") || !(*body)["access_token"].is_string())
        return fail("No access_token in refresh response");
    std::string access_token = (*body)["access_token"];
    std::optional<std::string> new_refresh;
    if (body->contains("refresh_token") && (*body)["refresh_token"].is_string())
        new_refresh = (*body)["refresh_token"].get<std::string>();
    if (auto bounded = check_tokens(access_token, new_refresh); !bounded)
        return fail("Failed to refresh token: " + bounded.error());
    save_tokens(access_token, new_refresh);
    log_line("[Jira] Token refreshed successfully");
    return access_token;
}

Result<std::vector<JiraIssue>> parse_jira_issues(const std::string& body) {
    log_line("[Jira] Raw Response: " + body);
    auto decoded = http::decode_json_body(body);
    if (!decoded) return fail(decoded.error());
    const json& answer = *decoded;
    std::vector<JiraIssue> issues;
    if (!answer.is_object() || !answer.contains("issues") || !answer["issues"].is_array()) return issues;
    for (const auto& item : answer["issues"]) {
        if (!item.is_object()) {
            issues.push_back({});
            continue;
        }
        issues.push_back({text_at(item, "key").value_or(""), text_at(item, {"fields", "summary"}).value_or(""),
                          text_at(item, {"fields", "status", "name"}).value_or("")});
    }
    return issues;
}

Result<std::vector<JiraIssue>> fetch_jira_tasks() {
    auto token = get_valid_token();
    if (!token) return fail(token.error());
    auto cloud_id = stored(store::Setting::JiraCloudId, "Jira Cloud ID not found");
    if (!cloud_id) return fail(cloud_id.error());

    ojson query = ojson::object();
    query["fields"] = ojson::array({"summary", "status"});
    query["jql"] = "statusCategory != Done ORDER BY updated DESC";
    query["maxResults"] = 50;
    http::Request request;
    request.method = "POST";
    request.url = oauth::atlassian_api_url() + site_path(*cloud_id, "/rest/api/3/search/jql");
    request.bearer_token = *token;
    request.content_type = "application/json";
    request.body = to_json_text(query);

    auto response = http::send(request);
    if (!response) return fail(response.error());
    log_line("[Jira] Fetch Status: " + response->status_text());
    if (response->status == 401)
        response = send_renewed(request, "[Jira] Got 401, attempting token refresh...",
                                "Jira API failed after refresh: ");
    if (!response) return fail(response.error());
    if (!response->body_error.empty()) return fail(response->body_error);
    return parse_jira_issues(response->body);
}

Result<JiraUser> parse_jira_profile(const json& answer, db::Connection& conn) {
    JiraUser user{text_at(answer, "displayName").value_or("Unknown"),
                  text_at(answer, {"avatarUrls", "48x48"}).value_or(""), text_at(answer, "emailAddress").value_or("")};
    if (auto bounded = limits::check_length("the Jira name", user.display_name, limits::kTextBytes); !bounded)
        return fail(bounded.error());
    (void)store::write_setting(conn, store::Setting::DevName, user.display_name);
    return user;
}

Result<JiraUser> fetch_jira_profile() {
    auto token = get_valid_token();
    if (!token) return fail(token.error());
    auto conn = store::get_db_conn();
    if (!conn) return fail(conn.error());
    auto cloud_id = store::read_setting(*conn, store::Setting::JiraCloudId);
    if (!cloud_id) return fail("Jira Cloud ID not found");

    auto request = api_get(site_path(*cloud_id, "/rest/api/3/myself"), *token);
    auto response = http::send(request);
    if (!response) return fail(response.error());
    if (response->status == 401)
        response = send_renewed(request, "[Jira] Profile fetch got 401, refreshing token...",
                                "Failed to fetch profile after refresh: ");
    if (!response) return fail(response.error());
    if (!response->ok()) return fail("Failed to fetch profile: " + response->status_text());
    auto body = response->json_body();
    if (!body) return fail(body.error());
    return parse_jira_profile(*body, *conn);
}

}  // namespace qm::jira
