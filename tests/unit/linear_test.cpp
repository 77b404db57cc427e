// The Linear client against the fake GraphQL interface.
#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "linear/linear.hpp"
#include "sign_in_fixture.hpp"

namespace qm::linear {
namespace {

using fakes::Fault;
using fakes::Peer;

class LinearTest : public qm::testing::SignInTest {
protected:
    std::string sign_in(const std::string& provider = "linear") {
        auto tokens = fakes.state().issue_tokens(Peer::Linear, "u-1");
        auth::AuthSession session{{"u-1", "", "Ada", std::nullopt, provider}, tokens.access_token, std::nullopt, provider};
        store("auth_session", auth::to_stored_text(session));
        return tokens.access_token;
    }
    void store(const std::string& key, const std::string& value) {
        auto conn = connect();
        auto stmt = conn.prepare("INSERT OR REPLACE INTO config (key, value) VALUES (?, ?)");
        stmt->bind(1, std::string_view(key)).bind(2, std::string_view(value));
        stmt->step();
    }
};

TEST_F(LinearTest, WhoseRecordCounts) {
    struct Case {
        const char* name;
        std::optional<std::string> record;
        std::string answer;
    } cases[] = {
        {"nothing stored", std::nullopt, "error: Not logged in with Linear"},
        {"google record", R"({"provider":"google","access_token":"x"})", "error: Not logged in with Linear"},
        {"jira record", R"({"provider":"jira","access_token":"x"})", "error: Not logged in with Linear"},
        // Only a record that reads strictly counts.
        {"not JSON", "nope", "error: Not logged in with Linear"},
        {"no token", R"({"provider":"linear"})", "error: Not logged in with Linear"},
        {"number token", R"({"provider":"linear","access_token":3})", "error: Not logged in with Linear"},
        {"partial linear record", R"({"provider":"linear","access_token":"x"})", "error: Not logged in with Linear"},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM config");
        if (c.record) store("auth_session", *c.record);
        EXPECT_EQ(call("fetch_linear_tasks"), c.answer) << c.name;
        EXPECT_EQ(call("fetch_linear_profile"), c.answer) << c.name;
    }
    EXPECT_TRUE(fakes.state().requests().empty());
}

TEST_F(LinearTest, AssignedOpenIssuesWithTheExactQuery) {
    sign_in();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call("fetch_linear_tasks"),
              R"([{"id":"lin-1","identifier":"ENG-1","title":"Ship the agent","state":"In Progress"},)"
              R"({"id":"lin-2","identifier":"ENG-2","title":"Tidy the backlog","state":"Todo"}])");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Linear] Fetched 2 issues\n");
    auto sent = fakes.state().requests_to("/linear-api/graphql");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.size(), 191u);
    EXPECT_EQ(sent[0].body,
              "{\n        \"query\": \"query { viewer { assignedIssues(first: 50, filter: { state: { type: { nin: "
              "[\\\"completed\\\", \\\"canceled\\\"] } } }) { nodes { id identifier title state { name } } } } }\"\n    }");
}

TEST_F(LinearTest, FirstPageOnlyAndOddNodes) {
    sign_in();
    fakes.state().locked([](fakes::FakeData& d) {
        d.linear_issues.clear();
        d.linear_issues.push_back({{{"id", "odd"}, {"title", "<b>\"x\"</b>"}, {"state", nullptr}}, "u-1", "started"});
        d.linear_issues.push_back({json::array(), "u-1", "started"});
        for (int i = 0; i < 60; ++i)
            d.linear_issues.push_back({{{"id", std::to_string(i)}, {"state", {{"name", "Todo"}}}}, "u-1", "started"});
        return 0;
    });
    ::testing::internal::CaptureStdout();
    auto list = json::parse(call("fetch_linear_tasks"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Linear] Fetched 50 issues\n");
    ASSERT_EQ(list.size(), 50u);
    EXPECT_EQ(list[0], json::parse(R"({"id":"odd","identifier":"","title":"<b>\"x\"</b>","state":"Unknown"})"));
    EXPECT_EQ(list[1], json::parse(R"({"id":"","identifier":"","title":"","state":"Unknown"})"));
}

TEST_F(LinearTest, ProfileAndFailures) {
    sign_in();
    EXPECT_EQ(call("fetch_linear_profile"),
              R"({"id":"u-1","name":"Ada Lovelace","email":"ada@example.com","avatar_url":"https://avatars.example/ada.png"})");
    EXPECT_EQ(fakes.state().requests_to("/linear-api/graphql").back().body,
              R"({"query": "{ viewer { id name email avatarUrl } }"})");
    fakes.state().add_user({"u-3", "", "No Picture", std::nullopt, std::nullopt});
    auto tokens = fakes.state().issue_tokens(Peer::Linear, "u-3");
    auth::AuthSession no_picture{{"u-3", "", "No Picture", std::nullopt, "linear"}, tokens.access_token, std::nullopt, "linear"};
    store("auth_session", auth::to_stored_text(no_picture));
    EXPECT_EQ(call("fetch_linear_profile"), R"({"id":"u-3","name":"No Picture","email":"","avatar_url":null})");

    struct Case {
        const char* name;
        Fault fault;
        std::string prefix;
    } cases[] = {
        {"refused", Fault::Unauthorized, "error: Linear API failed: 401 Unauthorized"},
        {"server error", Fault::ServerError, "error: Linear API failed: 500 Internal Server Error"},
        {"not JSON", Fault::MalformedJson, "error: error decoding response body: "},
    };
    for (const auto& c : cases) {
        fakes.state().inject("/linear-api/graphql", c.fault, 2);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(call("fetch_linear_tasks").starts_with(c.prefix)) << c.name;
        EXPECT_TRUE(call("fetch_linear_profile").starts_with(c.prefix)) << c.name;
        ::testing::internal::GetCapturedStdout();
    }
    fakes.state().expire_access_tokens(Peer::Linear);
    EXPECT_EQ(call("fetch_linear_profile"), "error: Linear API failed: 401 Unauthorized");
    qm::testing::ScopedEnv nowhere("QUILLMARK_LINEAR_API_URL", "http://127.0.0.1:1");
    EXPECT_TRUE(call("fetch_linear_profile").starts_with("error: Linear API error: error sending request for url ("));
}

TEST_F(LinearTest, ErrorsOnlyAnswerIsAnEmptyList) {
    sign_in();
    fakes.state().locked([](fakes::FakeData& d) {
        d.linear_issues.clear();
        return 0;
    });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call("fetch_linear_tasks"), "[]");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Linear] Fetched 0 issues\n");
}

}  // namespace
}  // namespace qm::linear
