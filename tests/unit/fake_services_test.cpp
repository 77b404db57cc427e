// The fake outside services speak the protocols the agent relies on: a wrong PKCE
// verifier, a spent code or refresh token and an expired token are refused.
#include <gtest/gtest.h>

#include "fakes/fake_backend_rest.hpp"
#include "fakes/fake_routes.hpp"
#include "fakes/fake_services.hpp"
#include "http/form.hpp"
#include "http/http.hpp"

namespace qm::fakes {
namespace {

class FakeServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakes.seed_defaults();
        fakes.start();
    }

    // Opens the authorization page the way a browser would, without following the
    // redirect (it points at the sign-in port, which this test does not own), and
    // answers the redirect's location.
    std::string authorize(const std::string& challenge, const std::string& method = "S256") {
        httplib::Client client("127.0.0.1", fakes.port());
        auto response = client.Get("/atlassian-auth/authorize?response_type=code&client_id=jira-client&state=s1"
                                   "&code_challenge=" +
                                   challenge + "&code_challenge_method=" + method +
                                   "&redirect_uri=" + http::percent_encode("http://localhost:12345/callback"));
        EXPECT_TRUE(response);
        EXPECT_EQ(response->status, 302);
        return response->get_header_value("Location");
    }

    std::string last_redirect_query() {
        auto codes = fakes.state().locked([](FakeData& d) { return d.codes; });
        std::string newest;
        for (const auto& [code, data] : codes) {
            if (!data.used) newest = code;
        }
        return newest;
    }

    http::Response token(const std::vector<std::pair<std::string, std::string>>& form) {
        http::Request request;
        request.method = "POST";
        request.url = fakes.atlassian_auth_url() + "/oauth/token";
        request.body = http::form_encode(form);
        request.content_type = "application/x-www-form-urlencoded";
        auto response = http::send(request);
        EXPECT_TRUE(response) << response.error();
        return response ? *response : http::Response{};
    }

    FakeServices fakes;
};

TEST(FakeRoutes, S256ChallengeMatchesRfc7636Example) {
    EXPECT_EQ(route::s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(FakeServicesTest, CodeExchangeChecksTheVerifierOnce) {
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = route::s256_challenge(verifier);
    struct Case {
        const char* name;
        std::string verifier;
        long status;
    } cases[] = {
        {"wrong verifier", "x" + verifier.substr(1), 400},
        {"right verifier", verifier, 200},
    };
    for (const auto& c : cases) {
        std::string location = authorize(challenge);
        EXPECT_TRUE(location.starts_with("http://localhost:12345/callback?code=")) << location;
        EXPECT_TRUE(location.ends_with("&state=s1")) << location;
        std::string code = last_redirect_query();
        ASSERT_FALSE(code.empty()) << c.name;
        auto answer = token({{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", c.verifier}, {"redirect_uri", "http://localhost:12345/callback"}, {"client_id", "jira-client"}});
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        // The same code never works twice.
        auto again = token({{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier}, {"redirect_uri", "http://localhost:12345/callback"}, {"client_id", "jira-client"}});
        EXPECT_EQ(again.status, 400) << c.name;
    }
}

TEST_F(FakeServicesTest, PlainChallengeMethodIsRefused) {
    std::string location = authorize("abc", "plain");
    EXPECT_TRUE(location.starts_with("http://localhost:12345/callback?error=invalid_request&")) << location;
    EXPECT_TRUE(location.ends_with("&state=s1")) << location;
    EXPECT_EQ(last_redirect_query(), "");
}

TEST_F(FakeServicesTest, RefreshTokensRotateAndExpiredTokensAreRefused) {
    auto issued = fakes.state().issue_tokens(Peer::Atlassian, "u-1");
    auto me = [&](const std::string& access) {
        http::Request request;
        request.url = fakes.atlassian_api_url() + "/me";
        request.bearer_token = access;
        return http::send(request)->status;
    };
    EXPECT_EQ(me(issued.access_token), 200);
    fakes.state().expire_access_tokens(Peer::Atlassian);
    EXPECT_EQ(me(issued.access_token), 401);

    auto renewed = token({{"grant_type", "refresh_token"}, {"refresh_token", issued.refresh_token}, {"client_id", "jira-client"}});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    auto body = json::parse(renewed.body);
    EXPECT_EQ(me(body["access_token"]), 200);
    auto spent = token({{"grant_type", "refresh_token"}, {"refresh_token", issued.refresh_token}, {"client_id", "jira-client"}});
    EXPECT_EQ(spent.status, 403);
    // A token of another peer is refused.
    EXPECT_EQ(me(fakes.state().issue_tokens(Peer::Linear, "u-1").access_token), 401);
}

TEST_F(FakeServicesTest, InjectedFaultsAnswerInsteadOfTheRoute) {
    auto issued = fakes.state().issue_tokens(Peer::Atlassian, "u-1");
    const std::string path = "/atlassian-api/oauth/token/accessible-resources";
    struct Case {
        Fault fault;
        long status;
        bool json;
    } cases[] = {
        {Fault::Unauthorized, 401, true},
        {Fault::ServerError, 500, true},
        {Fault::MalformedJson, 200, false},
    };
    for (const auto& c : cases) {
        fakes.state().inject(path, c.fault, 1);
        http::Request request;
        request.url = fakes.base_url() + path;
        request.bearer_token = issued.access_token;
        auto response = http::send(request);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->json_body().has_value(), c.json);
        // One time only: the next request gets the real answer.
        auto next = http::send(request);
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(json::parse(next->body)[0]["id"], "site-1");
    }
}

// Faults after the route did its work: the work session is stored whatever answer
// the client gets, and a repeat of it is recognised as such.
TEST_F(FakeServicesTest, FaultsAfterCommitKeepWhatTheRouteStored) {
    auto issued = fakes.state().issue_tokens(Peer::Backend, "u-1");
    const std::string path = "/rest/v1/work_sessions";
    auto upload = [&] {
        http::Request request;
        request.method = "POST";
        request.url = fakes.base_url() + path;
        request.bearer_token = issued.access_token;
        request.headers = {{"apikey", "fake-publishable-key"}, {"X-Batch-Key", "batch-1"}};
        request.content_type = "application/json";
        request.body = R"({"category_breakdown":{},"duration_seconds":30,"jira_breakdown":{},)"
                       R"("session_date":"2026-01-02","summary":"s","team_id":null,"user_id":"u-1"})";
        return http::send(request);
    };
    fakes.state().inject(path, Fault::GatewayTimeoutAfterCommit, 1);
    auto timed_out = upload();
    ASSERT_TRUE(timed_out) << timed_out.error();
    EXPECT_EQ(timed_out->status, 504);
    EXPECT_EQ(timed_out->body, "upstream request timeout");

    fakes.state().inject(path, Fault::CutShortAfterCommit, 1);
    auto cut = upload();
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->status, 409);
    EXPECT_NE(cut->body_error, "");
    EXPECT_FALSE(cut->json_body());

    auto repeat = upload();
    ASSERT_TRUE(repeat) << repeat.error();
    EXPECT_EQ(repeat->status, 409);
    EXPECT_EQ(repeat->json_body()->value("code", ""), "23505");

    EXPECT_EQ(backend_rest::rows(fakes.state(), "work_sessions").size(), 1u);
    auto seen = fakes.state().requests_to(path);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].status, 201);  // what the route answered
    EXPECT_EQ(seen[1].status, 409);
}

TEST_F(FakeServicesTest, JiraSearchListsOpenIssuesAndLinearItsAssignedOpenOnes) {
    auto atlassian = fakes.state().issue_tokens(Peer::Atlassian, "u-1");
    http::Request search;
    search.method = "POST";
    search.url = fakes.atlassian_api_url() + "/ex/jira/site-1/rest/api/3/search/jql";
    search.bearer_token = atlassian.access_token;
    search.content_type = "application/json";
    search.body = R"({"fields":["summary","status"],"jql":"statusCategory != Done ORDER BY updated DESC","maxResults":50})";
    auto found = json::parse(http::send(search)->body);
    ASSERT_EQ(found["issues"].size(), 2u);
    EXPECT_EQ(found["issues"][0]["key"], "QM-2");
    EXPECT_EQ(found["issues"][0]["fields"]["status"]["name"], "In Progress");

    auto linear = fakes.state().issue_tokens(Peer::Linear, "u-1");
    http::Request graphql;
    graphql.method = "POST";
    graphql.url = fakes.linear_api_url() + "/graphql";
    graphql.bearer_token = linear.access_token;
    graphql.content_type = "application/json";
    graphql.body = R"({"query": "query { viewer { assignedIssues(first: 50, filter: { state: { type: { nin: [\"completed\", \"canceled\"] } } }) { nodes { id identifier title state { name } } } } }"})";
    auto nodes = json::parse(http::send(graphql)->body)["data"]["viewer"]["assignedIssues"]["nodes"];
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1]["identifier"], "ENG-2");
}

TEST_F(FakeServicesTest, BackendUserNeedsTheKeyAndAValidToken) {
    auto issued = fakes.state().issue_tokens(Peer::Backend, "u-1");
    auto user = [&](const std::string& key, const std::string& token) {
        http::Request request;
        request.url = fakes.base_url() + "/auth/v1/user";
        request.headers = {{"apikey", key}};
        request.bearer_token = token;
        return *http::send(request);
    };
    auto ok = user("fake-publishable-key", issued.access_token);
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(json::parse(ok.body)["user_metadata"]["full_name"], "Ada Lovelace");
    EXPECT_EQ(user("other-key", issued.access_token).status, 401);
    EXPECT_EQ(user("fake-publishable-key", "nope").status, 401);
}

// The backend's browser sign-in sends the tokens to redirect_to only as the real
// auth service would: the whole address (without its fragment) on the allow-list,
// or a host that is the Site URL's or a literal loopback IP; else to the Site URL.
TEST_F(FakeServicesTest, BrowserSignInRedirectsOnlyWhereTheAllowListSays) {
    struct Case {
        std::string redirect_to;
        bool honoured;
    } cases[] = {
        {"http://localhost:12345/callback", true},
        {"http://localhost:12345/callback#kept", true},
        {"http://localhost:12345/callback?state=abc", false},
        {"http://localhost:12345/callback/", false},
        {"http://localhost:12345/other", false},
        {"http://localhost:9999/callback", false},
        {"http://LOCALHOST:12345/callback?x=1", false},
        {"http://127.0.0.1:12345/callback?state=abc", true},
        {"http://127.8.9.10:1/anything", true},
        {"http://[::1]:12345/x", true},
        {"http://user@127.0.0.1.example.com/", false},
        {"https://quillmark.example/after-login", true},
        {"https://QUILLMARK.example:8443/x", true},
        {"https://evil.example/", false},
        {"not an address", false},
        {"", false},
    };
    httplib::Client client("127.0.0.1", fakes.port());
    for (const auto& c : cases) {
        auto response = client.Get("/auth/v1/authorize?provider=google&redirect_to=" + http::percent_encode(c.redirect_to));
        ASSERT_TRUE(response) << c.redirect_to;
        EXPECT_EQ(response->status, 302) << c.redirect_to;
        std::string location = response->get_header_value("Location");
        std::string sent_to = location.substr(0, location.find("#access_token="));
        std::string expected = c.honoured ? c.redirect_to : "https://quillmark.example";
        EXPECT_EQ(sent_to, expected) << c.redirect_to;
        EXPECT_NE(location.find("#access_token="), std::string::npos) << location;
    }
    // Nothing registered: even the README's address goes to the Site URL.
    fakes.state().locked([](FakeData& d) {
        d.redirect_allow_list.clear();
        return 0;
    });
    auto response = client.Get("/auth/v1/authorize?provider=google&redirect_to=" +
                               http::percent_encode("http://localhost:12345/callback"));
    EXPECT_TRUE(response->get_header_value("Location").starts_with("https://quillmark.example#access_token="));
}

// The backend's browser sign-in with PKCE, as the auth service does it: "/authorize"
// keeps the challenge with the auth code it hands back in the redirect's query, and
// "/token?grant_type=pkce" exchanges that code once, within the flow state's
// lifetime, for the verifier of that challenge only.
class BackendPkceTest : public FakeServicesTest {
protected:
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

    httplib::Result authorize_backend(const std::string& query) {
        httplib::Client client("127.0.0.1", fakes.port());
        return client.Get("/auth/v1/authorize?provider=google&redirect_to=" +
                          http::percent_encode("http://localhost:12345/callback") + query);
    }
    // The auth code of a sign-in whose challenge is this one.
    std::string code_for(const std::string& code_challenge) {
        auto response = authorize_backend("&code_challenge=" + code_challenge + "&code_challenge_method=s256");
        EXPECT_TRUE(response);
        std::string location = response ? response->get_header_value("Location") : "";
        const std::string prefix = "http://localhost:12345/callback?code=";
        EXPECT_TRUE(location.starts_with(prefix)) << location;
        return location.substr(std::min(prefix.size(), location.size()));
    }
    http::Response exchange(const std::string& body, const std::string& key = "fake-publishable-key") {
        http::Request request;
        request.method = "POST";
        request.url = fakes.base_url() + "/auth/v1/token?grant_type=pkce";
        request.headers = {{"apikey", key}};
        request.body = body;
        request.content_type = "application/json";
        auto response = http::send(request);
        EXPECT_TRUE(response) << response.error();
        return response ? *response : http::Response{};
    }
    http::Response exchange(const std::string& code, const std::string& code_verifier, const std::string& key) {
        return exchange(json{{"auth_code", code}, {"code_verifier", code_verifier}}.dump(), key);
    }
    static std::string error_code(const http::Response& response) {
        auto body = json::parse(response.body, nullptr, false);
        return body.is_object() ? body.value("error_code", "") : "";
    }
};

TEST_F(BackendPkceTest, ACodeIsExchangedOnceAndOnlyWithItsVerifier) {
    std::string code = code_for(challenge);
    EXPECT_EQ(code.size(), 36u) << code;  // a UUID
    const std::string key = "fake-publishable-key";

    // Another start's verifier is refused and leaves the code to its own.
    auto other = exchange(code, "another-verifier-of-forty-three-characters-x", key);
    EXPECT_EQ(other.status, 400);
    EXPECT_EQ(error_code(other), "bad_code_verifier");
    EXPECT_EQ(exchange(code, verifier, "").status, 401);

    auto done = exchange(code, verifier, key);
    ASSERT_EQ(done.status, 200) << done.body;
    auto answer = json::parse(done.body);
    EXPECT_EQ(answer["token_type"], "bearer");
    EXPECT_TRUE(answer["refresh_token"].is_string());
    EXPECT_EQ(answer["user"]["id"], "u-1");
    EXPECT_EQ(answer["user"]["email"], "ada@example.com");
    EXPECT_EQ(answer["user"]["user_metadata"]["full_name"], "Ada Lovelace");
    EXPECT_TRUE(fakes.state().user_of_access_token(Peer::Backend, answer["access_token"]));

    // Used once: from now on there is no such flow state.
    auto again = exchange(code, verifier, key);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_code(again), "flow_state_not_found");
    auto body = json::parse(again.body);
    EXPECT_EQ(body["code"], 404);
    EXPECT_EQ(body["msg"], "invalid flow state, no valid flow state found");
}

TEST_F(BackendPkceTest, RefusalsOfTheExchange) {
    const std::string key = "fake-publishable-key";
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* error_code;
    } cases[] = {
        {"unknown code", json{{"auth_code", "5d0b3a63-0000-4000-8000-000000000000"}, {"code_verifier", verifier}}.dump(),
         404, "flow_state_not_found"},
        {"no verifier", json{{"auth_code", code_for(challenge)}}.dump(), 400, "validation_failed"},
        {"empty code", json{{"auth_code", ""}, {"code_verifier", verifier}}.dump(), 400, "validation_failed"},
        {"not JSON", "auth_code=x&code_verifier=y", 400, "bad_json"},
    };
    for (const auto& c : cases) {
        auto response = exchange(c.body, key);
        EXPECT_EQ(response.status, c.status) << c.name << " " << response.body;
        EXPECT_EQ(error_code(response), c.error_code) << c.name;
    }
    // Past the flow state's lifetime the code is dead, even with its verifier.
    std::string code = code_for(challenge);
    fakes.state().locked([](FakeData& d) {
        d.flow_state_lifetime = std::chrono::seconds(-1);
        return 0;
    });
    auto expired = exchange(code, verifier, key);
    EXPECT_EQ(expired.status, 422);
    EXPECT_EQ(error_code(expired), "flow_state_expired");
}

TEST_F(BackendPkceTest, AuthorizationParametersAndErrors) {
    struct Case {
        std::string query;
        bool accepted;
    } cases[] = {
        {"&code_challenge=" + challenge + "&code_challenge_method=s256", true},
        {"&code_challenge=" + challenge + "&code_challenge_method=S256", true},
        {"&code_challenge=" + challenge, false},
        {"&code_challenge_method=s256", false},
        {"&code_challenge=" + challenge + "&code_challenge_method=sha1", false},
        {"&code_challenge=short&code_challenge_method=s256", false},
    };
    for (const auto& c : cases) {
        auto response = authorize_backend(c.query);
        ASSERT_TRUE(response) << c.query;
        EXPECT_EQ(response->status, c.accepted ? 302 : 400) << c.query;
        if (!c.accepted) {
            EXPECT_EQ(json::parse(response->body)["error_code"], "validation_failed") << c.query;
        }
    }
    // A denied sign-in comes back in the query (and, as the service does, the fragment).
    fakes.state().set_authorize_error(Peer::Backend, "access_denied");
    auto denied = authorize_backend("&code_challenge=" + challenge + "&code_challenge_method=s256");
    std::string location = denied->get_header_value("Location");
    EXPECT_TRUE(location.starts_with("http://localhost:12345/callback?error=access_denied&error_code=403&")) << location;
    EXPECT_NE(location.find("#error=access_denied&"), std::string::npos) << location;
    fakes.state().set_authorize_error(Peer::Backend, std::nullopt);
    // An address off the allow-list gets the code at the Site URL instead.
    fakes.state().locked([](FakeData& d) {
        d.redirect_allow_list.clear();
        return 0;
    });
    auto elsewhere = authorize_backend("&code_challenge=" + challenge + "&code_challenge_method=s256");
    EXPECT_TRUE(elsewhere->get_header_value("Location").starts_with("https://quillmark.example?code="));
}

}  // namespace
}  // namespace qm::fakes
