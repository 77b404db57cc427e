// The Jira client against the fake Atlassian services: token check and refresh,
// the open-issue search and the profile.
#include <gtest/gtest.h>

#include "jira/jira.hpp"
#include "sign_in_fixture.hpp"

namespace qm::jira {
namespace {

using fakes::Fault;
using fakes::Peer;

class JiraTest : public qm::testing::SignInTest {
public:
    // The case tables below arrange through these.
    using SignInTest::fakes;
    using StoreTest::exec;

    fakes::IssuedTokens link() {
        auto tokens = fakes.state().issue_tokens(Peer::Atlassian, "u-1");
        set("jira_access_token", tokens.access_token);
        set("jira_refresh_token", tokens.refresh_token);
        set("jira_cloud_id", "site-1");
        return tokens;
    }
    void set(const std::string& key, const std::string& value) {
        auto conn = connect();
        auto stmt = conn.prepare("INSERT OR REPLACE INTO config (key, value) VALUES (?, ?)");
        stmt->bind(1, std::string_view(key)).bind(2, std::string_view(value));
        stmt->step();
    }
    size_t count(const std::string& path) { return fakes.state().requests_to(path).size(); }

    const std::string search_path = "/atlassian-api/ex/jira/site-1/rest/api/3/search/jql";
    const std::string resources_path = "/atlassian-api/oauth/token/accessible-resources";
    const std::string token_path = "/atlassian-auth/oauth/token";
};

TEST_F(JiraTest, WithoutASignInNothingIsAsked) {
    EXPECT_EQ(call("fetch_jira_tasks"), "error: Not connected to Jira");
    EXPECT_EQ(call("fetch_jira_profile"), "error: Not connected to Jira");
    EXPECT_TRUE(fakes.state().requests().empty());
}

TEST_F(JiraTest, OpenIssuesWithTheExactSearch) {
    link();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call("fetch_jira_tasks"),
              R"([{"key":"QM-2","summary":"Fix the sign-in page","status":"In Progress"},)"
              R"({"key":"QM-1","summary":"Write the release notes","status":"To Do"}])");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Jira] Fetch Status: 200 OK\n[Jira] Raw Response: {"), std::string::npos) << out;
    auto searches = fakes.state().requests_to(search_path);
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].body,
              R"({"fields":["summary","status"],"jql":"statusCategory != Done ORDER BY updated DESC","maxResults":50})");
    EXPECT_EQ(searches[0].headers.find("Content-Type")->second, "application/json");
}

TEST_F(JiraTest, ExpiredTokenIsRefreshedOnceAndStored) {
    auto old = link();
    fakes.state().expire_access_tokens(Peer::Atlassian);
    ::testing::internal::CaptureStdout();
    std::string answer = call("fetch_jira_tasks");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answer.starts_with(R"([{"key":"QM-2")")) << answer;
    EXPECT_NE(out.find("[Jira] Access token expired, attempting refresh...\n[Jira] Token refreshed successfully\n"),
              std::string::npos)
        << out;
    EXPECT_NE(config_value("jira_access_token"), old.access_token);
    EXPECT_NE(config_value("jira_refresh_token"), old.refresh_token);
    for (const auto& value : fakes.state().issued_token_values()) EXPECT_EQ(out.find(value), std::string::npos);
    // The refresh form: grant, token, client id, and no secret while none is set.
    auto refreshes = fakes.state().requests_to(token_path);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].body, "grant_type=refresh_token&refresh_token=" + old.refresh_token + "&client_id=jira-client");
    EXPECT_EQ(refreshes[0].headers.count("Authorization"), 0u);
}

TEST_F(JiraTest, RefreshFormCarriesTheSecretWhenSetEvenEmpty) {
    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> secret;
        std::string tail;
    } cases[] = {
        {"jira-client", "", "&client_id=jira-client&client_secret="},
        {"jira-client", "s e/cret", "&client_id=jira-client&client_secret=s%20e%2Fcret"},
        {std::nullopt, std::nullopt, "&client_id=YOUR_ATLASSIAN_CLIENT_ID"},
    };
    for (const auto& c : cases) {
        qm::testing::ScopedEnv id("VITE_JIRA_CLIENT_ID", c.id);
        qm::testing::ScopedEnv secret("VITE_JIRA_CLIENT_SECRET", c.secret);
        set("jira_refresh_token", "rt-x");
        ::testing::internal::CaptureStdout();
        auto result = refresh_access_token();
        std::string out = ::testing::internal::GetCapturedStdout();
        // The fake knows neither this token nor these clients: the refusal is logged
        // without the token or the secret.
        EXPECT_FALSE(result);
        auto sent = fakes.state().requests_to(token_path).back();
        EXPECT_EQ(sent.body, "grant_type=refresh_token&refresh_token=rt-x" + c.tail);
        EXPECT_EQ(out.find("rt-x"), std::string::npos) << out;
    }
}

TEST_F(JiraTest, FailuresAndTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(JiraTest&)> arrange;
        std::string tasks;  // the fetch_jira_tasks answer
    } cases[] = {
        {"401 and no refresh token",
         [](JiraTest& t) {
             t.fakes.state().expire_access_tokens(Peer::Atlassian);
             t.exec("DELETE FROM config WHERE key = 'jira_refresh_token'");
         },
         "error: No refresh token found. Please reconnect to Jira."},
        {"refresh refused",
         [](JiraTest& t) {
             t.fakes.state().expire_access_tokens(Peer::Atlassian);
             t.set("jira_refresh_token", "spent");
         },
         "error: Token refresh failed (403 Forbidden). Please reconnect to Jira."},
        {"network check answers 500",
         [](JiraTest& t) { t.fakes.state().inject(t.resources_path, Fault::ServerError, 1); },
         "error: Jira API error: 500 Internal Server Error"},
        {"search refused twice",
         [](JiraTest& t) { t.fakes.state().inject(t.search_path, Fault::Unauthorized, 2); },
         "error: Jira API failed after refresh: 401 Unauthorized"},
        {"search answers 403 with a JSON error: an empty list",
         [](JiraTest& t) { t.set("jira_cloud_id", "no-such-site"); }, "[]"},
        {"search answers something that is not JSON",
         [](JiraTest& t) { t.fakes.state().inject(t.search_path, Fault::MalformedJson, 1); },
         ""},
        {"no site id", [](JiraTest& t) { t.exec("DELETE FROM config WHERE key = 'jira_cloud_id'"); },
         "error: Jira Cloud ID not found"},
    };
    for (const auto& c : cases) {
        fakes.state().clear_faults();
        link();
        c.arrange(*this);
        ::testing::internal::CaptureStdout();
        std::string answer = call("fetch_jira_tasks");
        ::testing::internal::GetCapturedStdout();
        if (c.tasks.empty()) {
            EXPECT_TRUE(answer.starts_with("error: error decoding response body: ")) << c.name << ": " << answer;
        } else {
            EXPECT_EQ(answer, c.tasks) << c.name;
        }
    }
}

TEST_F(JiraTest, SiteIdIsEncodedIntoThePath) {
    link();
    set("jira_cloud_id", "../../x?y#z");
    ::testing::internal::CaptureStdout();
    call("fetch_jira_tasks");
    ::testing::internal::GetCapturedStdout();
    auto all = fakes.state().requests();
    EXPECT_EQ(all.back().target, "/atlassian-api/ex/jira/..%2F..%2Fx%3Fy%23z/rest/api/3/search/jql");
}

TEST_F(JiraTest, ProfileStoresTheDisplayName) {
    link();
    EXPECT_EQ(call("fetch_jira_profile"),
              R"({"display_name":"Ada Lovelace","avatar_url":"https://avatars.example/ada.png","email":"ada@example.com"})");
    EXPECT_EQ(config_value("dev_name"), "Ada Lovelace");

    fakes.state().add_user({"u-2", "", "", std::nullopt, std::nullopt});
    auto tokens = fakes.state().issue_tokens(Peer::Atlassian, "u-2");
    set("jira_access_token", tokens.access_token);
    EXPECT_EQ(call("fetch_jira_profile"), R"({"display_name":"Unknown","avatar_url":"","email":""})");
    EXPECT_EQ(config_value("dev_name"), "Unknown");

    fakes.state().inject("/atlassian-api/ex/jira/site-1/rest/api/3/myself", Fault::ServerError, 1);
    EXPECT_EQ(call("fetch_jira_profile"), "error: Failed to fetch profile: 500 Internal Server Error");
    fakes.state().inject("/atlassian-api/ex/jira/site-1/rest/api/3/myself", Fault::Unauthorized, 2);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call("fetch_jira_profile"), "error: Failed to fetch profile after refresh: 401 Unauthorized");
    ::testing::internal::GetCapturedStdout();
}

TEST_F(JiraTest, HostileIssueTextsStayData) {
    link();
    fakes.state().locked([](fakes::FakeData& d) {
        d.jira_issues = {{"QM-9", {{"summary", "\"]}<script>\n\u2028"}, {"status", {{"name", 7}}}}, false},
                         {"", nullptr, false}};
        return 0;
    });
    ::testing::internal::CaptureStdout();
    std::string answer = call("fetch_jira_tasks");
    ::testing::internal::GetCapturedStdout();
    auto parsed = json::parse(answer);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["summary"], "\"]}<script>\n\u2028");
    EXPECT_EQ(parsed[0]["status"], "");
    EXPECT_EQ(parsed[1], json({{"key", ""}, {"summary", ""}, {"status", ""}}));
}

TEST_F(JiraTest, UnreachableNetworkCheckUsesTheStoredToken) {
    link();
    qm::testing::ScopedEnv api("QUILLMARK_ATLASSIAN_API_URL", "http://127.0.0.1:1");
    ::testing::internal::CaptureStdout();
    std::string answer = call("fetch_jira_tasks");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Jira] Network check failed: error sending request for url (http://127.0.0.1:1/oauth/token/"
                       "accessible-resources): "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(", using cached token\n"), std::string::npos);
    EXPECT_TRUE(answer.starts_with("error: error sending request for url (http://127.0.0.1:1/ex/jira/site-1/")) << answer;
}

}  // namespace
}  // namespace qm::jira
