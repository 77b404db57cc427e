// What the sign-in listeners answer to each request, driven without a browser or
// the port: the pending sign-in is arranged, the provider is the fake services.
#include <gtest/gtest.h>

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

    // What the capture page posts, from the listener's own origin.
    oauth::CallbackAnswer token_post(const std::string& fragment, const std::string& query, const std::string& state,
                                     const std::string& origin = "http://localhost:12345") {
        return handle_fragment_callback(
            {"POST", "/token", http::form_encode({{"fragment", fragment}, {"query", query}, {"state", state}}), origin});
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
    set_oauth_state("supabase", "google", "st-1");
    EXPECT_EQ(code_callback("code=x&state=st-1").body, "Error: Invalid OAuth state");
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

TEST_F(ListenerTest, FragmentFlow) {
    set_oauth_state("supabase", "google", "nonce-1");
    auto tokens = fakes.state().issue_tokens(Peer::Backend, "u-1");
    ::testing::internal::CaptureStdout();
    // The one-time value travels in the capture page, whatever the redirect carried.
    auto page = handle_fragment_callback({"GET", "/callback", ""});
    EXPECT_EQ(page.body, token_capture_page("nonce-1"));
    EXPECT_NE(page.body.find("var state = 'nonce-1';"), std::string::npos) << page.body;
    EXPECT_EQ(page.content_type, "text/html");

    const std::string token = "access_token=" + tokens.access_token;
    // clang-format off
    struct Case {
        const char* name;
        CallbackRequest request;
        int status;
        std::string body;
    } refusals[] = {
        {"tokens in an address", {"GET", "/token?" + token + "&state=nonce-1", "", "http://localhost:12345"}, 500, ""},
        {"other path", {"POST", "/other", "", "http://localhost:12345"}, 500, ""},
        {"neither token nor error", {"POST", "/token", http::form_encode({{"fragment", "a=1"}, {"state", "nonce-1"}}), "http://localhost:12345"}, 500, ""},
        {"no state", {"POST", "/token", http::form_encode({{"fragment", token}}), "http://localhost:12345"}, 200,
         "Error: Invalid OAuth state"},
        {"forged state", {"POST", "/token", http::form_encode({{"fragment", token}, {"state", "nonce-2"}}), "http://localhost:12345"},
         200, "Error: Invalid OAuth state"},
        {"state in the fragment only", {"POST", "/token", http::form_encode({{"fragment", token + "&state=nonce-1"}}), "http://localhost:12345"},
         200, "Error: Invalid OAuth state"},
        {"state in the query only", {"POST", "/token", http::form_encode({{"fragment", token}, {"query", "state=nonce-1"}}), "http://localhost:12345"},
         200, "Error: Invalid OAuth state"},
        {"rejected token", {"POST", "/token", http::form_encode({{"fragment", "access_token=nobody"}, {"state", "nonce-1"}}), "http://localhost:12345"},
         200, "Error: Failed to fetch user from Supabase"},
    };
    // clang-format on
    for (const auto& c : refusals) {
        auto answer = handle_fragment_callback(c.request);
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_FALSE(answer.finished) << c.name;
    }
    // A page of any other origin is turned away even with the right value: another
    // local port, a name for another address, https, no origin, an opaque origin.
    for (const char* origin : {"http://127.0.0.1:8080", "http://localhost:1234", "http://localhost.:12345",
                               "https://localhost:12345", "http://localhost:12345/", "", "null",
                               "http://evil.example"}) {
        auto answer = token_post(token, "", "nonce-1", origin);
        EXPECT_EQ(answer.status, 403) << origin;
        EXPECT_EQ(answer.body, "Error: Invalid request origin") << origin;
        EXPECT_FALSE(answer.finished) << origin;
    }
    EXPECT_EQ(config_value("auth_session"), std::nullopt);

    // A Jira start that was pending does not change whose token this is; the
    // browser may name the listener by its address as well.
    auto done = token_post(token + "&refresh_token=r-1&token_type=bearer", "", "nonce-1", "http://127.0.0.1:12345");
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(done.finished);
    EXPECT_EQ(done.body, LOGIN_SUCCESS_PAGE);
    auto session = parse_auth_session(*config_value("auth_session"));
    EXPECT_EQ(session->provider, "google");
    EXPECT_EQ(session->refresh_token, "r-1");
    EXPECT_EQ(printed, "[Auth] Serving token capture page...\n[Auth] Session saved for: ada@example.com\n");
    // One-time: the value is spent, and a new capture page carries none.
    EXPECT_EQ(token_post(token, "", "nonce-1").body, "Error: Invalid OAuth state");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(handle_fragment_callback({"GET", "/callback", ""}).body, token_capture_page(""));
    // A code-flow sign-in's state never reaches a capture page either.
    set_oauth_state(verifier, "jira", "st-1");
    EXPECT_EQ(handle_fragment_callback({"GET", "/callback", ""}).body, token_capture_page(""));
    ::testing::internal::GetCapturedStdout();
    // Only a value of the listener's own making is ever written into the script.
    EXPECT_EQ(token_capture_page("x';alert(1);'"), token_capture_page(""));
}

TEST_F(ListenerTest, FragmentFlowErrors) {
    struct Case {
        const char* name;
        std::string fragment, query;
        std::string body;
    } cases[] = {
        {"only an error", "error=access_denied", "", "Auth Error: access_denied - "},
        {"error with a description", "error=server_error&error_description=Try+again%21", "",
         "Auth Error: server_error - Try again!"},
        {"error in the query", "", "error=access_denied&error_description=no", "Auth Error: access_denied - no"},
    };
    for (const auto& c : cases) {
        set_oauth_state("supabase", "google", "n");
        auto answer = token_post(c.fragment, c.query, "n");
        EXPECT_EQ(answer.body, c.body) << c.name;
        EXPECT_EQ(answer.content_type, "text/plain; charset=UTF-8") << c.name;
        EXPECT_TRUE(answer.finished) << c.name;
        EXPECT_FALSE(get_oauth_state().verifier) << c.name;
    }
    // A forged error cannot end someone's sign-in.
    set_oauth_state("supabase", "google", "n");
    for (const auto& forged : {token_post("error=access_denied", "", "x"),
                               token_post("error=access_denied", "", "n", "http://127.0.0.1:9999")}) {
        EXPECT_NE(forged.body.find("Error: Invalid"), std::string::npos) << forged.body;
        EXPECT_FALSE(forged.finished);
    }
    EXPECT_TRUE(get_oauth_state().verifier);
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
