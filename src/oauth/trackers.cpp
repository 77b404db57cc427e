#include "oauth/trackers.hpp"

#include <cstdlib>

#include "core/endpoints.hpp"
#include "core/text.hpp"
#include "oauth/callback_listener.hpp"

namespace qm::oauth {
namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string text_or_empty(const json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string atlassian_auth_url() {
    return endpoints::loopback_override("QUILLMARK_ATLASSIAN_AUTH_URL", "https://auth.atlassian.com");
}

std::string atlassian_api_url() {
    return endpoints::loopback_override("QUILLMARK_ATLASSIAN_API_URL", "https://api.atlassian.com");
}

std::string linear_web_url() { return endpoints::loopback_override("QUILLMARK_LINEAR_WEB_URL", "https://linear.app"); }

std::string linear_api_url() {
    return endpoints::loopback_override("QUILLMARK_LINEAR_API_URL", "https://api.linear.app");
}

std::string host_of(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (authority.starts_with("[")) return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

std::string atlassian_api_host() { return host_of(atlassian_api_url()); }

const Tracker& jira_tracker() {
    static const Tracker jira{
        .provider = "jira",
        .title = "Jira",
        .client_id_variable = "VITE_JIRA_CLIENT_ID",
        .client_id_placeholder = "YOUR_ATLASSIAN_CLIENT_ID",
        .client_secret_variable = "VITE_JIRA_CLIENT_SECRET",
        .scopes = {"read:jira-work", "read:jira-user", "offline_access", "read:me"},
        .authorization_endpoint = [] { return atlassian_auth_url() + "/authorize"; },
        .token_endpoint = [] { return atlassian_auth_url() + "/oauth/token"; },
        .audience = atlassian_api_host,
        .profile = {.method = "GET",
                    .url = [] { return atlassian_api_url() + "/me"; },
                    .body = "",
                    .path = {},
                    .id_key = "account_id",
                    .email_key = "email",
                    .name_key = "name",
                    .avatar_key = "picture"},
    };
    return jira;
}

const Tracker& linear_tracker() {
    static const Tracker linear{
        .provider = "linear",
        .title = "Linear",
        .client_id_variable = "VITE_LINEAR_CLIENT_ID",
        .client_id_placeholder = nullptr,
        .client_secret_variable = "VITE_LINEAR_CLIENT_SECRET",
        .scopes = {"read", "issues:create"},
        .authorization_endpoint = [] { return linear_web_url() + "/oauth/authorize"; },
        .token_endpoint = [] { return linear_api_url() + "/oauth/token"; },
        .audience = nullptr,
        // Not the profile command's query (linear/linear.cpp): each is sent as written.
        .profile = {.method = "POST",
                    .url = [] { return linear_api_url() + "/graphql"; },
                    .body = R"({ "query": "{ viewer { id email name avatarUrl } }" })",
                    .path = {"data", "viewer"},
                    .id_key = "id",
                    .email_key = "email",
                    .name_key = "name",
                    .avatar_key = "avatarUrl"},
    };
    return linear;
}

const Tracker* find_tracker(std::string_view provider) {
    for (const Tracker* tracker : {&jira_tracker(), &linear_tracker()}) {
        if (provider == tracker->provider) return tracker;
    }
    return nullptr;
}

std::optional<std::string> client_id_of(const Tracker& tracker) { return env_text(tracker.client_id_variable); }

std::optional<std::string> client_secret_of(const Tracker& tracker) {
    return env_text(tracker.client_secret_variable);
}

OAuthClient client_of(const Tracker& tracker, std::string client_id) {
    return {std::move(client_id), client_secret_of(tracker), tracker.authorization_endpoint(), tracker.token_endpoint(),
            REDIRECT_URI};
}

TrackerPerson read_person(const Tracker& tracker, const json& answer) {
    static const json nothing;
    const json* at = &answer;
    for (const char* key : tracker.profile.path) {
        if (!at->is_object() || !at->contains(key)) {
            at = &nothing;
            break;
        }
        at = &at->at(key);
    }
    const ProfileLookup& keys = tracker.profile;
    TrackerPerson person{text_or_empty(*at, keys.id_key), text_or_empty(*at, keys.email_key),
                         text_or_empty(*at, keys.name_key), std::nullopt};
    if (at->is_object()) {
        auto avatar = at->find(keys.avatar_key);
        if (avatar != at->end() && avatar->is_string()) person.avatar_url = avatar->get<std::string>();
    }
    return person;
}

}  // namespace qm::oauth
