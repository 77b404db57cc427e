// The sign-in commands: the record as the page sees it, the pasted-token sign-in and
// sign-out, against the fake team backend.
#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "auth/sign_in.hpp"
#include "oauth/pkce.hpp"
#include "sign_in_fixture.hpp"

namespace qm::auth {
namespace {

using qm::testing::SignInTest;

const char* kFullRecord =
    R"({"user":{"id":"u-1","email":"ada@example.com","display_name":"Ada","avatar_url":"https://a/p.png","provider":"google"},)"
    R"("access_token":"at","refresh_token":"rt","provider":"google"})";

TEST_F(SignInTest, NothingStoredAndUnreadableRecordsAreNoSignIn) {
    EXPECT_EQ(call("get_auth_session"), "null");
    EXPECT_EQ(call("is_logged_in"), "false");
    exec("INSERT INTO config (key, value) VALUES ('auth_session', 'not json')");
    EXPECT_EQ(call("get_auth_session"), "null");
    EXPECT_EQ(call("is_logged_in"), "false");
    exec(std::string("INSERT OR REPLACE INTO config (key, value) VALUES ('auth_session', '") + kFullRecord + "')");
    EXPECT_EQ(call("get_auth_session"), kFullRecord);
    EXPECT_EQ(call("is_logged_in"), "true");
}

TEST_F(SignInTest, LogoutRemovesBothSessionsAndKeepsTheJiraKeys) {
    exec(std::string("INSERT INTO config (key, value) VALUES ('auth_session', '") + kFullRecord + "')");
    exec("INSERT INTO config (key, value) VALUES ('user_session', '{}'), ('jira_access_token', 'j'),"
         " ('jira_cloud_id', 'c')");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call("logout"), "null");
    EXPECT_EQ(call("logout"), "null");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Auth] Logged out (cleared auth_session + user_session)\n"
              "[Auth] Logged out (cleared auth_session + user_session)\n");
    EXPECT_EQ(config_value("auth_session"), std::nullopt);
    EXPECT_EQ(config_value("user_session"), std::nullopt);
    EXPECT_EQ(config_value("jira_access_token"), "j");
    EXPECT_EQ(config_value("jira_cloud_id"), "c");
}

TEST_F(SignInTest, LoginWithAPastedTokenOrAddress) {
    auto tokens = fakes.state().issue_tokens(fakes::Peer::Backend, "u-1");
    const std::string user =
        R"({"id":"u-1","email":"ada@example.com","display_name":"Ada Lovelace","avatar_url":"https://avatars.example/ada.png","provider":"google"})";
    struct Case {
        const char* name;
        std::string code;
        std::string answer;  // the record or the error
        std::string printed;
    } cases[] = {
        {"bare token", tokens.access_token,
         R"({"user":)" + user + R"(,"access_token":")" + tokens.access_token + R"(","refresh_token":null,"provider":"google"})",
         ""},
        {"address with both tokens",
         "http://localhost:12345/callback#access_token=" + tokens.access_token + "&expires_in=3600&refresh_token=r%2Fx",
         R"({"user":)" + user + R"(,"access_token":")" + tokens.access_token + R"(","refresh_token":"r%2Fx","provider":"google"})",
         "[Auth] Extracted tokens from URL (refresh_token: true)\n"},
        {"empty refresh token, piece without =",
         "x#junk&access_token=" + tokens.access_token + "&refresh_token=",
         R"({"user":)" + user + R"(,"access_token":")" + tokens.access_token + R"(","refresh_token":"","provider":"google"})",
         "[Auth] Extracted tokens from URL (refresh_token: true)\n"},
        {"no # and the token first: the key swallows the address",
         "http://x/?access_token=" + tokens.access_token, "error: No access_token found in URL", ""},
        {"no # and the token later", "http://x/?a=1&access_token=" + tokens.access_token,
         R"({"user":)" + user + R"(,"access_token":")" + tokens.access_token + R"(","refresh_token":null,"provider":"google"})",
         "[Auth] Extracted tokens from URL (refresh_token: false)\n"},
        {"token only before the #", "a?access_token=x#b=1", "error: No access_token found in URL", ""},
        {"rejected token", "access-token-nobody-issued", "error: Invalid token or expired code", ""},
        {"token that cannot be a header value", "abc\r\nX-Evil: 1", "", ""},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM config");
        ::testing::internal::CaptureStdout();
        std::string answer = call("login_with_code", ojson{{"code", c.code}}.dump());
        std::string printed = ::testing::internal::GetCapturedStdout();
        if (c.answer.empty()) {
            EXPECT_TRUE(answer.starts_with("error: error sending request for url (")) << c.name << answer;
            EXPECT_EQ(answer.find("X-Evil"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(answer, c.answer) << c.name;
        }
        bool ok = answer.starts_with("{");
        EXPECT_EQ(config_value("auth_session"), ok ? std::optional(answer) : std::nullopt) << c.name;
        std::string expected_print =
            c.printed + (ok ? "[Auth] Session saved for: ada@example.com\n"
                              "[Auth] Login with code successful for: ada@example.com\n"
                            : "");
        EXPECT_EQ(printed, expected_print) << c.name;
        EXPECT_EQ(printed.find(tokens.access_token), std::string::npos) << c.name;
    }
}

// The fallback when the browser cannot reach the listener: the address the Google
// sign-in ended on, pasted; its code is exchanged with the waiting start's verifier.
TEST_F(SignInTest, LoginWithThePastedAddressOfAGoogleSignIn) {
    const std::string verifier = oauth::make_pkce().verifier;
    auto address_for = [this](const std::string& code_verifier) {
        httplib::Client client("127.0.0.1", fakes.port());
        auto answer = client.Get("/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2Flocalhost%3A12345%2Fcallback"
                                 "&code_challenge=" +
                                 oauth::s256_challenge(code_verifier) + "&code_challenge_method=s256");
        return answer->get_header_value("Location");
    };
    const std::string address = address_for(verifier);
    ASSERT_TRUE(address.starts_with("http://localhost:12345/callback?code=")) << address;
    auto paste = [this](const std::string& text) { return call("login_with_code", ojson{{"code", text}}.dump()); };

    set_oauth_state(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(paste(address), "error: No Google sign-in is waiting for this code: start it again");
    set_oauth_state(verifier, "jira", "st-1");
    EXPECT_EQ(paste(address), "error: No Google sign-in is waiting for this code: start it again");
    set_oauth_state(verifier, "google", std::nullopt);
    EXPECT_EQ(paste(address_for(oauth::make_pkce().verifier)),
              "error: Token exchange failed: The team backend refused the code (400 Bad Request: bad_code_verifier)");
    EXPECT_EQ(config_value("auth_session"), std::nullopt);

    ::testing::internal::CaptureStdout();
    std::string answer = paste(address + "#");
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answer.starts_with(R"({"user":{"id":"u-1","email":"ada@example.com","display_name":"Ada Lovelace",)")) << answer;
    EXPECT_EQ(config_value("auth_session"), answer);
    auto session = parse_auth_session(answer);
    EXPECT_EQ(session->provider, "google");
    EXPECT_TRUE(session->refresh_token);
    EXPECT_EQ(printed,
              "[Auth] Session saved for: ada@example.com\n"
              "[Auth] Login with code successful for: ada@example.com\n");
    EXPECT_FALSE(get_oauth_state().verifier);

    // A code signs in once.
    set_oauth_state(verifier, "google", std::nullopt);
    EXPECT_EQ(paste(address),
              "error: Token exchange failed: The team backend refused the code (404 Not Found: flow_state_not_found)");
    EXPECT_EQ(config_value("auth_session"), answer);
}

TEST_F(SignInTest, BackendPersonMapping) {
    struct Case {
        const char* name;
        std::optional<json> metadata;
        std::string display_name;
        std::optional<std::string> avatar;
    } cases[] = {
        {"no metadata", json::object(), "User", std::nullopt},
        {"only name", json{{"name", "Nick"}}, "Nick", std::nullopt},
        {"full name wins", json{{"name", "Nick"}, {"full_name", "Full"}, {"avatar_url", "p"}}, "Full", "p"},
        {"wrong types", json{{"full_name", 3}, {"avatar_url", false}}, "User", std::nullopt},
        {"hostile text", json{{"full_name", "</script><b>\"x\"\n"}}, "</script><b>\"x\"\n", std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = "m-" + std::to_string(n++);
        fakes.state().add_user({id, "m@example.com", "", std::nullopt, c.metadata});
        auto tokens = fakes.state().issue_tokens(fakes::Peer::Backend, id);
        auto user = fetch_backend_user(tokens.access_token);
        ASSERT_TRUE(user) << c.name;
        EXPECT_EQ(user->id, id);
        EXPECT_EQ(user->display_name, c.display_name) << c.name;
        EXPECT_EQ(user->avatar_url, c.avatar) << c.name;
        EXPECT_EQ(user->provider, "google");
        // The record stays valid JSON whatever the text.
        AuthSession session{*user, "t", std::nullopt, "google"};
        EXPECT_EQ(parse_auth_session(to_stored_text(session))->user.display_name, c.display_name);
    }
}

TEST_F(SignInTest, BackendFailuresOfThePersonLookUp) {
    auto tokens = fakes.state().issue_tokens(fakes::Peer::Backend, "u-1");
    fakes.state().inject("/auth/v1/user", fakes::Fault::MalformedJson, 1);
    auto unreadable = fetch_backend_user(tokens.access_token);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, BackendUserFailure::Kind::Unreadable);
    EXPECT_EQ(unreadable.error().description.find("this is not"), std::string::npos) << unreadable.error().description;

    fakes.state().inject("/auth/v1/user", fakes::Fault::ServerError, 1);
    EXPECT_EQ(fetch_backend_user(tokens.access_token).error().kind, BackendUserFailure::Kind::Refused);

    testing::ScopedEnv nowhere("VITE_SUPABASE_URL", "http://127.0.0.1:1");
    auto not_sent = fetch_backend_user(tokens.access_token);
    EXPECT_EQ(not_sent.error().kind, BackendUserFailure::Kind::NotSent);
    EXPECT_EQ(not_sent.error().description.find(tokens.access_token), std::string::npos);
}

TEST_F(SignInTest, LoginThatCannotBeStoredIsAnError) {
    auto tokens = fakes.state().issue_tokens(fakes::Peer::Backend, "u-1");
    exec("DROP TABLE config");
    std::string answer = call("login_with_code", ojson{{"code", tokens.access_token}}.dump());
    EXPECT_TRUE(answer.starts_with("error: Could not store the sign-in: ")) << answer;
}

}  // namespace
}  // namespace qm::auth
