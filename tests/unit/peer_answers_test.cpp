// What outside peers answer, through the real callers: a redirect never carries a
// request to another origin, and a value over its bound is refused before anything
// stores it, with nothing stored.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "auth/sign_in.hpp"
#include "core/limits.hpp"
#include "fakes/fake_http_server.hpp"
#include "jira/jira.hpp"
#include "oauth/oauth_client.hpp"
#include "oauth/pkce.hpp"
#include "sign_in_fixture.hpp"
#include "backend/session.hpp"
#include "vision/vision.hpp"

namespace qm {
namespace {

using fakes::FakeHttpServer;
using testing::ScopedEnv;
using testing::SignInTest;

// Another host on this machine: it records whatever reaches it.
class OtherHost {
public:
    OtherHost() : server_("127.0.0.2") {
        server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            reached_.push_back(req.method + " " + req.path + " apikey=" + req.get_header_value("apikey") +
                               " body=" + req.body);
            res.set_content("{}", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.start();
    }
    std::string origin() const { return server_.base_url(); }
    std::vector<std::string> reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }

private:
    FakeHttpServer server_;
    std::mutex mutex_;
    std::vector<std::string> reached_;
};

// A peer on 127.0.0.1 that answers every request with a redirect to target.
void redirect_everything(FakeHttpServer& server, int status, const std::string& target) {
    server.server().set_pre_routing_handler([status, target](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(target, status);
        return httplib::Server::HandlerResponse::Handled;
    });
    server.start();
}

std::string refused_redirect(const std::string& url, const std::string& origin) {
    return "redirect not followed for url (" + url + "): it leads to another origin (" + origin + ")";
}

// The screenshot request: a 307 would send the screenshot again, to the other host.
TEST(PeerRedirects, TheVisionRequestStaysWithTheModelServer) {
    OtherHost other;
    FakeHttpServer model_server;
    redirect_everything(model_server, 307, other.origin() + "/v1/chat/completions");
    vision::VisionOptions options;
    options.endpoint = model_server.base_url() + "/v1/chat/completions";
    options.timeout = std::chrono::seconds(10);
    options.retry_pause = std::chrono::milliseconds(0);

    auto answer = vision::analyze_image_with_vision("c2NyZWVuc2hvdA==", "task", options);
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error(), "Request failed: " + refused_redirect(options.endpoint, other.origin()));
    EXPECT_TRUE(other.reached().empty()) << other.reached()[0];
}

// The team backend's look-up of a pasted token: the "apikey" header and the token
// never reach the other host, whichever redirect the backend answers.
TEST_F(SignInTest, TheBackendLookUpStaysWithTheBackend) {
    OtherHost other;
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        FakeHttpServer backend;
        redirect_everything(backend, status, other.origin() + "/auth/v1/user");
        ScopedEnv moved("VITE_SUPABASE_URL", backend.base_url());
        EXPECT_EQ(call("login_with_code", R"({"code": "pasted-token"})"),
                  "error: " + refused_redirect(backend.base_url() + "/auth/v1/user", other.origin()));
        EXPECT_EQ(config_value("auth_session"), std::nullopt);
    }
    EXPECT_TRUE(other.reached().empty()) << other.reached()[0];
}

// Token requests of the team backend follow no redirect at all, not even within its
// origin: a 307 would send the refresh token, or the sign-in code and its verifier,
// on to a path the program did not choose.
TEST_F(SignInTest, BackendTokenRequestsFollowNoRedirect) {
    std::mutex mutex;
    std::vector<std::string> reached;
    FakeHttpServer backend;
    backend.server().Post("/auth/v1/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/auth/v1/elsewhere", 307);
    });
    backend.server().Post("/auth/v1/elsewhere", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        reached.push_back(req.body);
        res.set_content(R"({"access_token":"other","refresh_token":"other","user":{"id":"u-2"}})", "application/json");
    });
    backend.start();
    ScopedEnv moved("VITE_SUPABASE_URL", backend.base_url());

    const backend::UserSession session{"u-1", std::nullopt, "at-1", "rt-1", "ada@example.com"};
    auto renewed = backend::refresh_supabase_token(session);
    ASSERT_FALSE(renewed) << renewed->access_token;
    EXPECT_TRUE(renewed.error().starts_with("Refresh failed (HTTP 307 Temporary Redirect): ")) << renewed.error();

    auth::set_oauth_state(oauth::make_pkce().verifier, "google", std::nullopt);
    EXPECT_EQ(call("login_with_code", R"({"code": "http://localhost:12345/callback?code=c-1"})"),
              "error: Token exchange failed: The team backend refused the code (307 Temporary Redirect)");
    EXPECT_EQ(config_value("auth_session"), std::nullopt);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(reached.empty()) << reached[0];
}

// Atlassian's token and API services, answering values of the given lengths.
class LongAtlassian {
public:
    std::size_t token_length = 10;
    std::size_t name_length = 10;

    LongAtlassian() {
        server_.server().Post("/oauth/token", [this](const httplib::Request&, httplib::Response& res) {
            json answer = {{"access_token", std::string(token_length, 't')}, {"refresh_token", "new-refresh"}};
            res.set_content(answer.dump(), "application/json");
        });
        server_.server().Get("/oauth/token/accessible-resources", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"([{"id": "site-1"}])", "application/json");
        });
        server_.server().Get("/ex/jira/site-1/rest/api/3/myself", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(json{{"displayName", std::string(name_length, 'n')}}.dump(), "application/json");
        });
        server_.start();
    }
    std::string base_url() const { return server_.base_url(); }

private:
    FakeHttpServer server_;
};

TEST_F(SignInTest, ValuesOverTheirBoundsAreRefusedUnstored) {
    const std::size_t kTooLongText = limits::kTextBytes + 1;
    const std::size_t kTooLongToken = limits::kTokenBytes + 1;
    LongAtlassian atlassian;
    ScopedEnv auth_url("QUILLMARK_ATLASSIAN_AUTH_URL", atlassian.base_url());
    ScopedEnv api_url("QUILLMARK_ATLASSIAN_API_URL", atlassian.base_url());
    exec("INSERT INTO config (key, value) VALUES ('jira_access_token', 'old-access'), "
         "('jira_refresh_token', 'old-refresh'), ('jira_cloud_id', 'site-1'), ('dev_name', 'Ada')");

    // Signs in with a pasted token of a backend person with this e-mail and name.
    auto paste_token_of = [this](const std::string& email, const std::string& name) {
        fakes.state().add_user({"u-long", email, name, std::nullopt, std::nullopt});
        auto tokens = fakes.state().issue_tokens(fakes::Peer::Backend, "u-long");
        return call("login_with_code", ojson{{"code", tokens.access_token}}.dump());
    };
    auto too_long = [](const char* what, std::size_t length, std::size_t limit) {
        return std::string(what) + " is too long (" + std::to_string(length) + " bytes, at most " +
               std::to_string(limit) + ")";
    };
    const std::string mail = "@example.com";

    struct Case {
        const char* name;
        std::function<std::string()> act;
        std::string answer;
        const char* key;  // stays as it was
        std::optional<std::string> was;
    } cases[] = {
        {"sign-in e-mail", [&] { return paste_token_of(std::string(kTooLongText - mail.size(), 'e') + mail, "Eve"); },
         "error: Could not store the sign-in: " + too_long("the e-mail address", kTooLongText, limits::kTextBytes),
         "auth_session", std::nullopt},
        {"sign-in name", [&] { return paste_token_of("eve" + mail, std::string(kTooLongText, 'n')); },
         "error: Could not store the sign-in: " + too_long("the name", kTooLongText, limits::kTextBytes),
         "auth_session", std::nullopt},
        {"sign-in e-mail over the answer bound",
         [&] { return paste_token_of(std::string(limits::kAnswerBytes, 'e') + mail, "Eve"); },
         "error: answer too large for url (" + fakes.base_url() + "/auth/v1/user): the body is over 4 MiB",
         "auth_session", std::nullopt},
        {"backend session token",
         [&] {
             auto saved = backend::save_user_session("u-1", std::nullopt, std::string(kTooLongToken, 'a'), "r", "a" + mail);
             return saved ? std::string("stored") : "error: " + saved.error();
         },
         "error: " + too_long("the access token", kTooLongToken, limits::kTokenBytes), "user_session", std::nullopt},
        {"backend session through the page",
         [&] {
             return call("save_user_session", ojson{{"userId", "u-1"}, {"teamId", nullptr}, {"accessToken", "a"}, {"refreshToken", std::string(kTooLongToken, 'r')}, {"email", "a" + mail}}.dump());
         },
         "error: " + too_long("the refresh token", kTooLongToken, limits::kTokenBytes), "user_session", std::nullopt},
        {"tracker sign-in token",
         [&] {
             atlassian.token_length = kTooLongToken;
             oauth::OAuthClient client{"jira-client", std::nullopt, "", atlassian.base_url() + "/oauth/token", ""};
             auto tokens = oauth::exchange_code(client, "code", "verifier");
             return tokens ? std::string("exchanged") : "error: " + tokens.error();
         },
         "error: " + too_long("the access token", kTooLongToken, limits::kTokenBytes), "jira_access_token",
         "old-access"},
        {"Jira refresh",
         [&] {
             atlassian.token_length = kTooLongToken;
             auto renewed = jira::refresh_access_token();
             return renewed ? std::string("renewed") : "error: " + renewed.error();
         },
         "error: Failed to refresh token: " + too_long("the access token", kTooLongToken, limits::kTokenBytes),
         "jira_access_token", "old-access"},
        {"Jira tokens stored directly",
         [&] {
             jira::save_tokens(std::string(kTooLongToken, 'a'), "r");
             return std::string("done");
         },
         "done", "jira_refresh_token", "old-refresh"},
        {"Jira name",
         [&] {
             atlassian.token_length = 10;
             atlassian.name_length = kTooLongText;
             return call("fetch_jira_profile");
         },
         "error: " + too_long("the Jira name", kTooLongText, limits::kTextBytes), "dev_name", "Ada"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.act(), c.answer);
        EXPECT_EQ(config_value(c.key), c.was);
    }
    EXPECT_EQ(config_value("jira_access_token"), "old-access");
}

}  // namespace
}  // namespace qm
