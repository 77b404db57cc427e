// What the sign-in listeners answer to each request, driven without a browser or
// the port: the pending sign-in is arranged, the provider is the fake services.
#include <gtest/gtest.h>

#include "auth/backend_code.hpp"
#include "auth/pages.hpp"
#include "auth/session.hpp"
#include "auth/sign_in.hpp"
#include "fakes/fake_routes.hpp"
#include "http/form.hpp"
#include "jira/jira.hpp"
#include "oauth/oauth_client.hpp"
#include "oauth/pkce.hpp"
#include "oauth/trackers.hpp"
#include "sign_in_fixture.hpp"

namespace qm::auth {
namespace {

using fakes::Fault;
using fakes::Peer;
using oauth::CallbackRequest;

class ListenerTest : public qm::testing::SignInTest {
protected:
    // A code issued by the fake's authorization page for this verifier.
    std::string code_for(Peer peer, const std::string& verifier) {
        httplib::Client client("127.0.0.1", fakes.port());
        std::string path = peer == Peer::Atlassian ? "/atlassian-auth/authorize" : "/linear-web/oauth/authorize";
        std::string client_id = peer == Peer::Atlassian ? "jira-client" : "linear-client";
        auto answer = client.Get(path + "?response_type=code&client_id=" + client_id + "&state=s&code_challenge=" +
                                 oauth::s256_challenge(verifier) +
                                 "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A12345%2Fcallback");
        auto target = http::parse_target(answer->get_header_value("Location").substr(std::string("http://localhost:12345").size()));
        return target->query["code"];
    }

    oauth::CallbackAnswer code_callback(const std::string& query) {
        return handle_code_callback({"GET", "/callback?" + query, ""});
    }

    // An auth code of the team backend's sign-in for this verifier, issued to user_id.
    std::string backend_code_for(const std::string& code_verifier, const std::string& user_id = "u-1") {
        fakes.state().set_login_user(Peer::Backend, user_id);
        httplib::Client client("127.0.0.1", fakes.port());
        auto answer = client.Get("/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2Flocalhost%3A12345%2Fcallback"
                                 "&code_challenge=" +
                                 oauth::s256_challenge(code_verifier) + "&code_challenge_method=s256");
        fakes.state().set_login_user(Peer::Backend, "u-1");
        auto target = http::parse_target(answer->get_header_value("Location").substr(std::string("http://localhost:12345").size()));
        return target->query["code"];
    }

    oauth::CallbackAnswer google_callback(const std::string& target) {
        return handle_google_callback({"GET", target, ""});
    }

    const std::string verifier = oauth::make_pkce().verifier;
};

TEST_F(ListenerTest, CodeFlowCompletesOnceAndStoresTheJiraKeys) {
    set_oauth_state(verifier, "jira", "st-1");
    std::string code = code_for(Peer::Atlassian, verifier);
    ::testing::internal::CaptureStdout();
    auto answer = code_callback("code=" + code + "&state=st-1");
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/html");
    EXPECT_EQ(answer.body, LOGIN_SUCCESS_PAGE);
    EXPECT_TRUE(answer.finished);
    auto session = parse_auth_session(*config_value("auth_session"));
    ASSERT_TRUE(session);
    EXPECT_EQ(to_json(session->user).dump(),
              R"({"id":"u-1","email":"ada@example.com","display_name":"Ada Lovelace","avatar_url":"https://avatars.example/ada.png","provider":"jira"})");
    EXPECT_EQ(config_value("jira_access_token"), session->access_token);
    EXPECT_EQ(config_value("jira_refresh_token"), session->refresh_token);
    EXPECT_EQ(config_value("jira_cloud_id"), "site-1");
    EXPECT_EQ(printed,
              "[Auth] Session saved for: ada@example.com\n[Auth] Saved Jira cloud_id: site-1\n"
              "[Auth] Jira-specific tokens saved for jira compatibility\n");
    // The exchange: the verifier and the redirect, the client id in the form.
    auto exchange = http::parse_form(fakes.state().requests_to("/atlassian-auth/oauth/token").back().body);
    EXPECT_EQ(exchange["grant_type"], "authorization_code");
    EXPECT_EQ(exchange["code_verifier"], verifier);
    EXPECT_EQ(exchange["redirect_uri"], "http://localhost:12345/callback");
    EXPECT_EQ(exchange["client_id"], "jira-client");
    // The pending sign-in is spent: the same redirect again changes nothing.
    EXPECT_FALSE(get_oauth_state().verifier);
    EXPECT_EQ(code_callback("code=" + code + "&state=st-1").body, "Error: Invalid OAuth state");
}

TEST_F(ListenerTest, CodeFlowRefusals) {
    struct Case {
        const char* name;
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"no code (an icon fetch)", "/favicon.ico", 500, ""},
        {"provider error redirect", "/callback?error=access_denied&state=st-1", 500, ""},
        {"unreadable target", "callback?code=x", 500, ""},
        {"wrong state", "/callback?code=x&state=st-2", 200, "Error: Invalid OAuth state"},
        {"missing state", "/callback?code=x", 200, "Error: Invalid OAuth state"},
        {"state differing in length", "/callback?code=x&state=st-11", 200, "Error: Invalid OAuth state"},
    };
    set_oauth_state(verifier, "jira", "st-1");
    for (const auto& c : cases) {
        auto answer = handle_code_callback({"GET", c.target, ""});
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_FALSE(answer.finished) << c.name;
    }
    // Nothing pending, or a Google sign-in pending: no code is exchanged.
    set_oauth_state(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(code_callback("code=x&state=st-1").body, "Error: Invalid OAuth state");
    set_oauth_state(verifier, "google", std::nullopt);
    EXPECT_EQ(code_callback("code=x").body, "Error: Invalid OAuth state");
    EXPECT_EQ(code_callback("code=x&state=").body, "Error: Invalid OAuth state");
    EXPECT_TRUE(fakes.state().requests_to("/atlassian-auth/oauth/token").empty());
    EXPECT_EQ(config_value("auth_session"), std::nullopt);
}

TEST_F(ListenerTest, FailedExchangeSaysWhyWithoutSecrets) {
    qm::testing::ScopedEnv secret("VITE_JIRA_CLIENT_SECRET", "hush-secret");
    fakes.state().locked([](fakes::FakeData& d) {
        d.clients[Peer::Atlassian] = {{"jira-client", std::string("other-secret")}};
        return 0;
    });
    set_oauth_state(verifier, "jira", "st-1");
    std::string code = code_for(Peer::Atlassian, verifier);
    auto answer = code_callback("code=" + code + "&state=st-1");
    EXPECT_FALSE(answer.finished);
    EXPECT_EQ(answer.body, "Error: Token exchange failed: Server returned error response (401 Unauthorized)\n"
                           "  error: invalid_client\n  description: Client authentication failed\n  url: " +
                               fakes.atlassian_auth_url() + "/oauth/token")
        << answer.body;
    for (const auto& secret : {code, verifier, std::string("hush-secret")})
        EXPECT_EQ(answer.body.find(secret), std::string::npos) << secret;
    // HTTP Basic with the form-encoded id and secret.
    auto sent = fakes.state().requests_to("/atlassian-auth/oauth/token").back();
    EXPECT_EQ(sent.headers.find("Authorization")->second,
              "Basic " + oauth::base64("jira-client:hush-secret"));
    EXPECT_EQ(http::parse_form(sent.body).count("client_id"), 0u);
    EXPECT_EQ(config_value("auth_session"), std::nullopt);
}

TEST_F(ListenerTest, RefusedOrNamelessPersonStoresNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string body;
    } cases[] = {
        {"refused", [&] { fakes.state().inject("/atlassian-api/me", Fault::Unauthorized, 1); },
         "Error: Failed to fetch user from Jira (401 Unauthorized)"},
        {"not JSON", [&] { fakes.state().inject("/atlassian-api/me", Fault::MalformedJson, 1); },
         "Error: error decoding response body: "},
        {"no id", [&] { fakes.state().set_login_user(Peer::Atlassian, "ghost"); }, ""},
    };
    for (const auto& c : cases) {
        set_oauth_state(verifier, "jira", "st-1");
        c.arrange();
        std::string code = code_for(Peer::Atlassian, verifier);
        auto answer = code_callback("code=" + code + "&state=st-1");
        EXPECT_FALSE(answer.finished) << c.name;
        if (!c.body.empty()) EXPECT_TRUE(answer.body.starts_with(c.body)) << c.name << ": " << answer.body;
        else EXPECT_TRUE(answer.body.starts_with("Error: ")) << c.name << ": " << answer.body;
        EXPECT_EQ(config_value("auth_session"), std::nullopt) << c.name;
        EXPECT_EQ(config_value("jira_access_token"), std::nullopt) << c.name;
    }
}

TEST_F(ListenerTest, JiraKeysKeepWhatANewSignInDoesNotBring) {
    exec("INSERT INTO config (key, value) VALUES ('jira_refresh_token', 'older'), ('jira_cloud_id', 'old-site')");
    fakes.state().locked([](fakes::FakeData& d) {
        d.issues_refresh_tokens[Peer::Atlassian] = false;
        d.jira_sites.clear();
        return 0;
    });
    set_oauth_state(verifier, "jira", "st-1");
    ::testing::internal::CaptureStdout();
    auto answer = code_callback("code=" + code_for(Peer::Atlassian, verifier) + "&state=st-1");
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answer.finished);
    EXPECT_EQ(config_value("jira_refresh_token"), "older");
    EXPECT_EQ(config_value("jira_cloud_id"), "old-site");
    EXPECT_EQ(parse_auth_session(*config_value("auth_session"))->refresh_token, std::nullopt);
    EXPECT_EQ(printed, "[Auth] Session saved for: ada@example.com\n[Auth] Jira-specific tokens saved for jira compatibility\n");
}

TEST_F(ListenerTest, LinearPersonWithoutAvatar) {
    fakes.state().add_user({"lin-u", "l@example.com", "Lin", std::nullopt, std::nullopt});
    fakes.state().set_login_user(Peer::Linear, "lin-u");
    set_oauth_state(verifier, "linear", "st-1");
    ::testing::internal::CaptureStdout();
    auto answer = code_callback("code=" + code_for(Peer::Linear, verifier) + "&state=st-1");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answer.finished);
    auto session = parse_auth_session(*config_value("auth_session"));
    EXPECT_EQ(to_json(session->user).dump(),
              R"({"id":"lin-u","email":"l@example.com","display_name":"Lin","avatar_url":null,"provider":"linear"})");
    EXPECT_EQ(session->provider, "linear");
    EXPECT_EQ(fakes.state().requests_to("/linear-api/graphql").back().body,
              R"({ "query": "{ viewer { id email name avatarUrl } }" })");
    EXPECT_EQ(config_value("jira_access_token"), std::nullopt);
}

TEST_F(ListenerTest, GoogleCodeIsExchangedWithTheStartsVerifier) {
    set_oauth_state(verifier, "google", std::nullopt);
    std::string code = backend_code_for(verifier);
    ::testing::internal::CaptureStdout();
    auto done = google_callback("/callback?code=" + code);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.content_type, "text/html");
    EXPECT_EQ(done.body, LOGIN_SUCCESS_PAGE);
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(printed, "[Auth] Session saved for: ada@example.com\n");
    auto session = parse_auth_session(*config_value("auth_session"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->provider, "google");
    EXPECT_TRUE(to_stored_text(*session).starts_with(
        R"({"user":{"id":"u-1","email":"ada@example.com","display_name":"Ada Lovelace",)"
        R"("avatar_url":"https://avatars.example/ada.png","provider":"google"},"access_token":")"))
        << to_stored_text(*session);
    EXPECT_TRUE(fakes.state().user_of_access_token(Peer::Backend, session->access_token));
    EXPECT_TRUE(session->refresh_token);
    // The pending sign-in is spent.
    EXPECT_FALSE(get_oauth_state().verifier);

    // The exchange, as the auth service takes it: its key, and the code and the
    // verifier in a JSON body.
    auto sent = fakes.state().requests_to("/auth/v1/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/auth/v1/token?grant_type=pkce");
    EXPECT_EQ(sent[0].body, R"({"auth_code":")" + code + R"(","code_verifier":")" + verifier + R"("})");
    EXPECT_EQ(sent[0].headers.find("apikey")->second, "fake-publishable-key");
    EXPECT_EQ(sent[0].headers.count("Authorization"), 0u);
    EXPECT_EQ(sent[0].headers.find("Content-Type")->second, "application/json");
}

// Nothing another page can send the browser to the redirect address with signs in,
// and none of it ends the start: its own redirect still completes it.
TEST_F(ListenerTest, GoogleRefusalsStoreNothingAndTheStartWaitsOn) {
    set_oauth_state(verifier, "google", std::nullopt);
    fakes.state().add_user({"u-evil", "mallory@example.com", "Mallory", std::nullopt, std::nullopt});
    const std::string others_code = backend_code_for(oauth::make_pkce().verifier, "u-evil");
    const std::string spent_code = backend_code_for(verifier, "u-evil");
    ASSERT_TRUE(exchange_backend_code(spent_code, verifier));
    const std::string expiring_code = backend_code_for(verifier, "u-evil");
    auto tokens = fakes.state().issue_tokens(Peer::Backend, "u-evil");
    const std::string planted = "access_token=" + tokens.access_token + "&refresh_token=" + tokens.refresh_token;
    const std::string refused = "Error: Token exchange failed: The team backend refused the code (";
    // clang-format off
    struct Case {
        const char* name;
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"a fragment, as a raw client may send one", "/callback#" + planted, 200, "Login failed - no sign-in code received"},
        {"tokens in the query", "/callback?" + planted, 200, "Login failed - no sign-in code received"},
        {"tokens posted the old way", "/token?" + planted, 500, ""},
        {"an icon fetch", "/favicon.ico", 500, ""},
        {"unreadable target", "callback?code=x", 500, ""},
        {"another start's code", "/callback?code=" + others_code, 200, refused + "400 Bad Request: bad_code_verifier)"},
        {"a code used before", "/callback?code=" + spent_code, 200, refused + "404 Not Found: flow_state_not_found)"},
        {"an unknown code", "/callback?code=5d0b3a63-0000-4000-8000-000000000000", 200,
         refused + "404 Not Found: flow_state_not_found)"},
        // Short codes blank no letter of the text: neither of its own words nor the service's.
        {"one-letter codes, the later one taken", "/callback?code=a&code=b", 200,
         refused + "404 Not Found: flow_state_not_found)"},
        {"a one-letter code that the service's word holds", "/callback?code=e", 200,
         refused + "404 Not Found: flow_state_not_found)"},
        {"an error redirect", "/callback?error=access_denied&error_description=The+user+denied+access", 200,
         "Auth Error: access_denied - The user denied access"},
        {"an error without description", "/callback?error=server_error", 200, "Auth Error: server_error - "},
    };
    // clang-format on
    auto check = [&](const Case& c) {
        auto answer = google_callback(c.target);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_FALSE(answer.finished) << c.name;
        EXPECT_EQ(answer.content_type, c.status == 200 ? "text/plain; charset=UTF-8" : "") << c.name;
        EXPECT_EQ(config_value("auth_session"), std::nullopt) << c.name;
        EXPECT_EQ(get_oauth_state().verifier, verifier) << c.name;
    };
    for (const auto& c : cases) check(c);
    fakes.state().locked([](fakes::FakeData& d) {
        d.flow_state_lifetime = std::chrono::seconds(-1);
        return 0;
    });
    check({"an expired code", "/callback?code=" + expiring_code, 200, refused + "422 Unprocessable Entity: flow_state_expired)"});
    fakes.state().locked([](fakes::FakeData& d) {
        d.flow_state_lifetime = std::chrono::seconds(300);
        return 0;
    });

    auto done = google_callback("/callback?code=" + backend_code_for(verifier));
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(parse_auth_session(*config_value("auth_session"))->user.id, "u-1");
}

TEST_F(ListenerTest, GoogleCodeWithoutAGoogleStartExchangesNothing) {
    std::string code = backend_code_for(verifier);
    for (auto pending : {OAuthState{}, OAuthState{verifier, "jira", "st-1"}, OAuthState{std::nullopt, "google", std::nullopt}}) {
        set_oauth_state(pending.verifier, pending.provider, pending.expected_state);
        auto answer = google_callback("/callback?code=" + code);
        EXPECT_EQ(answer.body, "Error: No Google sign-in is waiting for this code");
        EXPECT_FALSE(answer.finished);
    }
    EXPECT_TRUE(fakes.state().requests_to("/auth/v1/token").empty());
    EXPECT_EQ(config_value("auth_session"), std::nullopt);
}

// What the auth service answers, read without a secret reaching the error text.
TEST_F(ListenerTest, BackendCodeExchangeFailures) {
    std::string code = backend_code_for(verifier);
    fakes.state().inject("/auth/v1/token", Fault::MalformedJson, 1);
    auto unreadable = exchange_backend_code(code, verifier);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("error decoding response body")) << unreadable.error();
    fakes.state().inject("/auth/v1/token", Fault::ServerError, 1);
    auto server_error = exchange_backend_code(code, verifier);
    EXPECT_EQ(server_error.error().rfind("The team backend refused the code (500 Internal Server Error", 0), 0u)
        << server_error.error();
    {
        testing::ScopedEnv key("VITE_SUPABASE_PUBLIC_KEY", "other-key");
        EXPECT_EQ(exchange_backend_code(code, verifier).error(), "The team backend refused the code (401 Unauthorized)");
    }
    {
        testing::ScopedEnv nowhere("VITE_SUPABASE_URL", "http://127.0.0.1:1");
        auto not_sent = exchange_backend_code(code, verifier);
        EXPECT_TRUE(not_sent.error().starts_with("error sending request for url (")) << not_sent.error();
    }
    for (const auto& failure : {unreadable.error(), server_error.error()}) {
        EXPECT_EQ(failure.find(code), std::string::npos) << failure;
        EXPECT_EQ(failure.find(verifier), std::string::npos) << failure;
    }
    // The code is still good after all that.
    EXPECT_TRUE(exchange_backend_code(code, verifier));
}

TEST_F(ListenerTest, GoogleAuthorizationAddress) {
    EXPECT_EQ(backend_authorize_url("CH"), fakes.base_url() +
                                               "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2Flocalhost%3A12345%2Fcallback"
                                               "&code_challenge=CH&code_challenge_method=s256");
}

TEST_F(ListenerTest, ClientsOfTheTrackers) {
    EXPECT_EQ(create_oauth_client("github").error(), "Unknown provider");
    {
        qm::testing::ScopedEnv id("VITE_LINEAR_CLIENT_ID", std::nullopt);
        EXPECT_EQ(create_oauth_client("linear").error(), "Missing client ID for linear");
    }
    qm::testing::ScopedEnv secret("VITE_LINEAR_CLIENT_SECRET", "");
    auto linear = create_oauth_client("linear");
    ASSERT_TRUE(linear);
    EXPECT_EQ(linear->secret, std::optional<std::string>(""));
    EXPECT_EQ(linear->authorization_endpoint, fakes.linear_web_url() + "/oauth/authorize");
    EXPECT_EQ(linear->token_endpoint, fakes.linear_api_url() + "/oauth/token");
    EXPECT_EQ(oauth::authorization_url(*linear, "s t", "c", {"read", "issues:create"}),
              fakes.linear_web_url() +
                  "/oauth/authorize?response_type=code&client_id=linear-client&state=s+t&code_challenge=c"
                  "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A12345%2Fcallback&scope=read+issues%3Acreate");
}

TEST_F(ListenerTest, OverridesNamingAnotherHostAreIgnored) {
    qm::testing::ScopedEnv api("QUILLMARK_ATLASSIAN_API_URL", "http://attacker.example");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(oauth::atlassian_api_url(), "https://api.atlassian.com");
    EXPECT_EQ(oauth::atlassian_api_host(), "api.atlassian.com");
    ::testing::internal::GetCapturedStdout();
}

TEST_F(ListenerTest, DirectJiraFlowAnswers) {
    struct Case {
        const char* name;
        std::optional<std::string> verifier;
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"favicon", "v", "/favicon.ico", 500, ""},
        {"error redirect", "v", "/callback?error=access_denied", 500, ""},
        {"no verifier", std::nullopt, "/callback?code=x&state=s", 200, "Error: No PKCE Verifier found. Restart flow."},
        {"wrong state", "v", "/callback?code=x&state=t", 200, "Error: Invalid OAuth state"},
    };
    for (const auto& c : cases) {
        jira::set_pending_verifier(c.verifier, "s");
        auto answer = jira::handle_direct_callback({"GET", c.target, ""});
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
    }
    jira::set_pending_verifier(verifier, "s");
    ::testing::internal::CaptureStdout();
    auto failed = jira::handle_direct_callback({"GET", "/callback?code=unknown-code&state=s", ""});
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed.body.starts_with("Error Exchange Failed: Server returned error response (400 Bad Request)")) << failed.body;
    EXPECT_TRUE(printed.starts_with("OAuth Token Exchange Failed: Server returned error response")) << printed;
    EXPECT_EQ(printed.find(verifier), std::string::npos);

    auto done = jira::handle_direct_callback({"GET", "/callback?code=" + code_for(Peer::Atlassian, verifier) + "&state=s", ""});
    EXPECT_EQ(done.body, "Success! You can close this tab and return to Quillmark.");
    EXPECT_EQ(done.content_type, "text/plain; charset=UTF-8");
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(config_value("jira_cloud_id"), "site-1");
    EXPECT_EQ(config_value("auth_session"), std::nullopt);
}

}  // namespace
}  // namespace qm::auth
