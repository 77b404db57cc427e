#include "auth/sign_in.hpp"

#include <mutex>

#include "auth/backend_code.hpp"
#include "auth/pages.hpp"
#include "auth/session.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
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

std::mutex state_mutex;
OAuthState OAUTH_STATE;

bool state_matches(const OAuthState& pending, const http::FormPairs& pairs) {
    auto state = pairs.find("state");
    return pending.expected_state && state != pairs.end() &&
           oauth::constant_time_equal(state->second, *pending.expected_state);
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

oauth::ListenerSpec google_listener() {
    oauth::ListenerSpec spec;
    spec.on_busy = [](int attempt) {
        log_line("[Auth] Supabase port 12345 busy (attempt " + std::to_string(attempt) + "), retrying...");
    };
    spec.on_give_up = [] { log_line("[Auth] Could not bind port 12345 for Supabase after 5 attempts"); };
    spec.on_listening = [] { log_line("[Auth] Listening for Supabase callback on 12345..."); };
    spec.handle = handle_google_callback;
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

void finish_pending_sign_in(const OAuthState& ended) {
    std::lock_guard lock(state_mutex);
    if (OAUTH_STATE.expected_state == ended.expected_state && OAUTH_STATE.verifier == ended.verifier)
        OAUTH_STATE = {};
}

Result<oauth::OAuthClient> create_oauth_client(const std::string& provider) {
    const oauth::Tracker* tracker = oauth::find_tracker(provider);
    if (!tracker) return fail("Unknown provider");
    return client_for(*tracker);
}

Result<std::string> start_auth(const std::string& provider) {
    if (provider == "google") {
        // The auth service keeps the challenge with the code it sends back; only this
        // start's verifier turns that code into a session.
        auto pkce = oauth::make_pkce();
        set_oauth_state(pkce.verifier, provider, std::nullopt);
        std::string url = backend_authorize_url(pkce.challenge);
        log_line("[Auth] Opening Supabase OAuth URL: " + url);
        oauth::retire_callback_listener();
        auto opened = process::open_in_browser_and_wait(url);
        if (!opened) return fail("Failed to open browser: " + opened.error());
        auto started = oauth::start_callback_listener(google_listener());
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
    if (!opened) return fail(redact(opened.error(), {state}));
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
    if (!pending.verifier || !pending.provider || !state_matches(pending, target->query))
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
    finish_pending_sign_in(pending);
    return CallbackAnswer::html(LOGIN_SUCCESS_PAGE, true);
}

CallbackAnswer handle_google_callback(const CallbackRequest& request) {
    auto target = http::parse_target(request.target);
    if (!target || target->path != "/callback") return CallbackAnswer::none();
    const http::FormPairs& query = target->query;
    auto code = query.find("code");
    if (code == query.end()) {
        // An error redirect cannot be told from one that another page made up, so it
        // ends nothing: the start keeps waiting for its real redirect.
        if (auto error = query.find("error"); error != query.end()) {
            auto description = query.find("error_description");
            return CallbackAnswer::text("Auth Error: " + error->second + " - " +
                                        (description == query.end() ? std::string() : description->second));
        }
        // Whatever a fragment held never reaches here: a browser does not send it.
        return CallbackAnswer::text("Login failed - no sign-in code received");
    }

    OAuthState pending = get_oauth_state();
    if (pending.provider != std::optional<std::string>("google") || !pending.verifier)
        return CallbackAnswer::text("Error: No Google sign-in is waiting for this code");
    // A code of another start, one used before, unknown or expired: the auth service
    // refuses it, nothing is stored, and the start waits on.
    auto signed_in = exchange_backend_code(code->second, *pending.verifier);
    if (!signed_in) return CallbackAnswer::text("Error: Token exchange failed: " + signed_in.error());

    AuthSession session{signed_in->user, signed_in->access_token, signed_in->refresh_token, "google"};
    auto saved = save_auth_session(session);
    if (!saved) return CallbackAnswer::text("Error: Could not store the sign-in: " + saved.error());
    finish_pending_sign_in(pending);
    return CallbackAnswer::html(LOGIN_SUCCESS_PAGE, true);
}

}  // namespace qm::auth
