#include "auth/sign_in.hpp"

#include <mutex>

#include "auth/pages.hpp"
#include "auth/session.hpp"
#include "backend/backend.hpp"
#include "core/log.hpp"
#include "http/form.hpp"
#include "http/http.hpp"
#include "jira/jira.hpp"
#include "oauth/pkce.hpp"
#include "oauth/trackers.hpp"
#include "process/browser.hpp"

namespace qm::auth {
namespace {

using oauth::CallbackAnswer;
using oauth::CallbackRequest;

constexpr const char* kFragmentFlowMarker = "supabase";

std::mutex state_mutex;
OAuthState OAUTH_STATE;

// Clears the pending sign-in if it is still the one that just ended.
void finish_pending(const OAuthState& ended) {
    std::lock_guard lock(state_mutex);
    if (OAUTH_STATE.expected_state == ended.expected_state && OAUTH_STATE.verifier == ended.verifier)
        OAUTH_STATE = {};
}

bool state_matches(const OAuthState& pending, const http::FormPairs& pairs) {
    auto state = pairs.find("state");
    return pending.expected_state && state != pairs.end() &&
           oauth::constant_time_equal(state->second, *pending.expected_state);
}

// The origins a browser gives the capture page at the redirect address, by name or
// by the address the name stands for.
bool is_listener_origin(const std::string& origin) {
    static const std::string port = ":" + std::to_string(CALLBACK_PORT);
    return origin == "http://localhost" + port || origin == "http://127.0.0.1" + port;
}

// The person of a tracker's access token. Refused or without an id is an error:
// a sign-in record must name someone.
Result<AuthUser> look_up_person(const oauth::Tracker& tracker, const std::string& access_token) {
    const oauth::ProfileLookup& lookup = tracker.profile;
    http::Request request;
    request.method = lookup.method;
    request.url = lookup.url();
    request.bearer_token = access_token;
    if (*lookup.body) {
        request.content_type = "application/json";
        request.body = lookup.body;
    }
    auto response = http::send(request);
    if (!response) return fail(response.error());
    auto body = response->json_body();
    if (!body) return fail(body.error());
    std::string from = tracker.title;
    if (!response->ok()) return fail("Failed to fetch user from " + from + " (" + response->status_text() + ")");
    oauth::TrackerPerson person = oauth::read_person(tracker, *body);
    if (person.id.empty()) return fail("Failed to fetch user from " + from);
    return AuthUser{person.id, person.email, person.name, person.avatar_url, tracker.provider};
}

void store_jira_keys(const oauth::TokenAnswer& tokens) {
    auto lookup = jira::store_tokens(tokens.access_token, tokens.refresh_token);
    if (!lookup) return;
    if (lookup->kind == jira::SiteLookup::Kind::NotSent) log_line("[Auth] Could not fetch Jira cloud_id: " + lookup->text);
    if (lookup->kind == jira::SiteLookup::Kind::Saved) log_line("[Auth] Saved Jira cloud_id: " + lookup->text);
    log_line("[Auth] Jira-specific tokens saved for jira compatibility");
}

oauth::ListenerSpec code_flow_listener() {
    oauth::ListenerSpec spec;
    spec.on_busy = [](int attempt) {
        log_line("[Auth] Port 12345 busy (attempt " + std::to_string(attempt) + "), retrying...");
    };
    spec.on_give_up = [] { log_line("[Auth] Could not bind port 12345 after 5 attempts"); };
    spec.on_listening = [] { log_line("[Auth] Listening for callback on 12345..."); };
    spec.handle = handle_code_callback;
    return spec;
}

oauth::ListenerSpec fragment_flow_listener() {
    oauth::ListenerSpec spec;
    spec.on_busy = [](int attempt) {
        log_line("[Auth] Supabase port 12345 busy (attempt " + std::to_string(attempt) + "), retrying...");
    };
    spec.on_give_up = [] { log_line("[Auth] Could not bind port 12345 for Supabase after 5 attempts"); };
    spec.on_listening = [] { log_line("[Auth] Listening for Supabase callback on 12345..."); };
    spec.handle = handle_fragment_callback;
    return spec;
}

Result<oauth::OAuthClient> client_for(const oauth::Tracker& tracker) {
    std::string client_id = oauth::client_id_of(tracker).value_or("");
    if (client_id.empty()) return fail(std::string("Missing client ID for ") + tracker.provider);
    return oauth::client_of(tracker, client_id);
}

}  // namespace

void set_oauth_state(std::optional<std::string> verifier, std::optional<std::string> provider,
                     std::optional<std::string> expected_state) {
    std::lock_guard lock(state_mutex);
    OAUTH_STATE = {std::move(verifier), std::move(provider), std::move(expected_state)};
}

OAuthState get_oauth_state() {
    std::lock_guard lock(state_mutex);
    return OAUTH_STATE;
}

Result<oauth::OAuthClient> create_oauth_client(const std::string& provider) {
    const oauth::Tracker* tracker = oauth::find_tracker(provider);
    if (!tracker) return fail("Unknown provider");
    return client_for(*tracker);
}

Result<std::string> start_auth(const std::string& provider) {
    if (provider == "google") {
        // The redirect address is exactly the registered one (the team backend sends
        // any other to its Site URL). The one-time value that "/token" asks for
        // travels in the capture page instead.
        set_oauth_state(kFragmentFlowMarker, provider, oauth::random_url_safe(16));
        std::string url = backend::get_supabase_url() + "/auth/v1/authorize?provider=" + provider +
                          "&redirect_to=" + http::percent_encode(REDIRECT_URI);
        log_line("[Auth] Opening Supabase OAuth URL: " + url);
        oauth::retire_callback_listener();
        auto opened = process::open_in_browser_and_wait(url);
        if (!opened) return fail("Failed to open browser: " + opened.error());
        auto started = oauth::start_callback_listener(fragment_flow_listener());
        if (!started) return fail(started.error());
        return "Browser opened for " + provider + " login via Supabase";
    }
    const oauth::Tracker* tracker = oauth::find_tracker(provider);
    if (!tracker) return fail("Unknown provider");
    auto client = client_for(*tracker);
    if (!client) return fail(client.error());
    auto pkce = oauth::make_pkce();
    std::string state = oauth::random_url_safe(16);
    set_oauth_state(pkce.verifier, provider, state);
    std::vector<std::pair<std::string, std::string>> extra;
    if (tracker->audience) extra.emplace_back("audience", tracker->audience());
    oauth::retire_callback_listener();
    auto opened = process::open_in_browser_and_wait(
        oauth::authorization_url(*client, state, pkce.challenge, tracker->scopes, extra));
    if (!opened) return fail(oauth::redact(opened.error(), {state}));
    auto started = oauth::start_callback_listener(code_flow_listener());
    if (!started) return fail(started.error());
    return "Browser opened for " + provider + " login";
}

CallbackAnswer handle_code_callback(const CallbackRequest& request) {
    auto target = http::parse_target(request.target);
    if (!target) return CallbackAnswer::none();
    auto code = target->query.find("code");
    if (code == target->query.end()) return CallbackAnswer::none();

    OAuthState pending = get_oauth_state();
    if (!pending.verifier || !pending.provider || *pending.verifier == kFragmentFlowMarker ||
        !state_matches(pending, target->query))
        return CallbackAnswer::text("Error: Invalid OAuth state");
    const oauth::Tracker* tracker = oauth::find_tracker(*pending.provider);
    if (!tracker) return CallbackAnswer::text("Error: Unknown provider");
    auto client = client_for(*tracker);
    if (!client) return CallbackAnswer::text("Error: " + client.error());

    auto tokens = oauth::exchange_code(*client, code->second, *pending.verifier);
    if (!tokens) return CallbackAnswer::text("Error: Token exchange failed: " + tokens.error());
    auto person = look_up_person(*tracker, tokens->access_token);
    if (!person) return CallbackAnswer::text("Error: " + person.error());

    AuthSession session{*person, tokens->access_token, tokens->refresh_token, tracker->provider};
    auto saved = save_auth_session(session);
    if (!saved) return CallbackAnswer::text("Error: Could not store the sign-in: " + saved.error());
    // The Jira client keeps its own copy of the tokens.
    if (tracker == &oauth::jira_tracker()) store_jira_keys(*tokens);
    finish_pending(pending);
    return CallbackAnswer::html(LOGIN_SUCCESS_PAGE, true);
}

CallbackAnswer handle_fragment_callback(const CallbackRequest& request) {
    auto target = http::parse_target(request.target);
    if (!target) return CallbackAnswer::none();
    if (target->path == "/callback") {
        log_line("[Auth] Serving token capture page...");
        OAuthState pending = get_oauth_state();
        bool google = pending.verifier == std::optional<std::string>(kFragmentFlowMarker);
        return CallbackAnswer::html(token_capture_page(google ? pending.expected_state.value_or("") : ""));
    }
    // The tokens come in the body of a POST from the capture page, never in an
    // address that the browser would keep in its history.
    if (target->path != "/token" || request.method != "POST") return CallbackAnswer::none();
    // Only the capture page itself may post here: a page of another origin (another
    // local port included) is turned away whatever it knows.
    if (!is_listener_origin(request.origin))
        return {403, "text/plain; charset=UTF-8", "Error: Invalid request origin", false};
    auto form = http::parse_form(request.body);
    http::FormPairs fragment = http::parse_form(form["fragment"]);
    http::FormPairs query = http::parse_form(form["query"]);
    bool has_token = fragment.contains("access_token");
    bool has_error = fragment.contains("error") || query.contains("error");
    if (!has_token && !has_error) return CallbackAnswer::none();

    OAuthState pending = get_oauth_state();
    if (pending.verifier != std::optional<std::string>(kFragmentFlowMarker) || !state_matches(pending, form))
        return CallbackAnswer::text("Error: Invalid OAuth state");

    if (has_token) {
        auto user = fetch_backend_user(fragment["access_token"]);
        if (!user) {
            if (user.error().kind == BackendUserFailure::Kind::Refused)
                return CallbackAnswer::text("Error: Failed to fetch user from Supabase");
            return CallbackAnswer::text("Error: " + user.error().description);
        }
        std::optional<std::string> refresh_token;
        if (auto it = fragment.find("refresh_token"); it != fragment.end()) refresh_token = it->second;
        // The token is the team backend's whatever was pending: the record says so.
        AuthSession session{*user, fragment["access_token"], refresh_token, "google"};
        auto saved = save_auth_session(session);
        if (!saved) return CallbackAnswer::text("Error: Could not store the sign-in: " + saved.error());
        finish_pending(pending);
        return CallbackAnswer::html(LOGIN_SUCCESS_PAGE, true);
    }
    const http::FormPairs& source = fragment.contains("error") ? fragment : query;
    auto description = source.find("error_description");
    finish_pending(pending);
    return CallbackAnswer::text("Auth Error: " + source.at("error") + " - " +
                                    (description == source.end() ? std::string() : description->second),
                                true);
}

}  // namespace qm::auth
