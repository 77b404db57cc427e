// The direct Jira sign-in: authorization code with PKCE against Atlassian, its
// tokens handed to the Jira client. Its pending sign-in is OAUTH_VERIFIER.
#include <mutex>

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/form.hpp"
#include "jira/jira.hpp"
#include "oauth/callback_listener.hpp"
#include "oauth/oauth_client.hpp"
#include "oauth/pkce.hpp"
#include "oauth/trackers.hpp"
#include "process/browser.hpp"

namespace qm::jira {
namespace {

struct PendingVerifier {
    std::optional<std::string> verifier;
    std::optional<std::string> expected_state;
};

std::mutex verifier_mutex;
PendingVerifier OAUTH_VERIFIER;

// Unlike the sign-in's client, this one never fails: an unset id is the placeholder.
oauth::OAuthClient create_oauth_client() { return oauth::client_of(oauth::jira_tracker(), get_client_id()); }

}  // namespace

oauth::CallbackAnswer handle_direct_callback(const oauth::CallbackRequest& request) {
    using oauth::CallbackAnswer;
    auto target = http::parse_target(request.target);
    if (!target) return CallbackAnswer::none();
    auto code = target->query.find("code");
    if (code == target->query.end()) return CallbackAnswer::none();

    PendingVerifier pending;
    {
        std::lock_guard lock(verifier_mutex);
        pending = OAUTH_VERIFIER;
    }
    if (!pending.verifier) return CallbackAnswer::text("Error: No PKCE Verifier found. Restart flow.");
    auto state = target->query.find("state");
    if (!pending.expected_state || state == target->query.end() ||
        !oauth::constant_time_equal(state->second, *pending.expected_state))
        return CallbackAnswer::text("Error: Invalid OAuth state");

    auto tokens = oauth::exchange_code(create_oauth_client(), code->second, *pending.verifier);
    if (!tokens) {
        log_line("OAuth Token Exchange Failed: " + tokens.error());
        return CallbackAnswer::text("Error Exchange Failed: " + tokens.error());
    }
    {
        // One sign-in per start: the same redirect cannot be played again.
        std::lock_guard lock(verifier_mutex);
        if (OAUTH_VERIFIER.verifier == pending.verifier) OAUTH_VERIFIER = {};
    }
    save_tokens(tokens->access_token, tokens->refresh_token);
    return CallbackAnswer::text("Success! You can close this tab and return to Quillmark.", true);
}

void set_pending_verifier(std::optional<std::string> verifier, std::optional<std::string> expected_state) {
    std::lock_guard lock(verifier_mutex);
    OAUTH_VERIFIER = {std::move(verifier), std::move(expected_state)};
}

Result<std::string> start_jira_oauth() {
    auto client = create_oauth_client();
    auto pkce = oauth::make_pkce();
    std::string state = oauth::random_url_safe(16);
    set_pending_verifier(pkce.verifier, state);
    oauth::retire_callback_listener();
    auto opened = process::open_in_browser_and_wait(
        oauth::authorization_url(client, state, pkce.challenge, oauth::jira_tracker().scopes));
    if (!opened) return fail(redact(opened.error(), {state}));

    oauth::ListenerSpec spec;
    spec.attempts = 1;
    spec.on_busy = [](int) {
        log_line("Jira OAuth: Port 12345 busy. Assuming existing listener will handle callback.");
    };
    spec.on_listening = [] { log_line("Listening for Jira Callback on 12345..."); };
    spec.handle = handle_direct_callback;
    auto started = oauth::start_callback_listener(std::move(spec));
    if (!started) return fail(started.error());
    return std::string("Browser opened. Please authorize.");
}

}  // namespace qm::jira
