// Whichever command comes first on a fresh home finds the store ready: the page may
// sign in, or the sign-in listener may store a record, before the agent is built.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sign_in_fixture.hpp"

namespace qm {
namespace {

using qm::testing::ScopedEnv;
using qm::testing::TempDir;

class FreshHomeTest : public qm::testing::SignInTest {
protected:
    void SetUp() override { start_services(); }

    // The answers of the calls, in order, on a home of their own; "{token}" in the
    // arguments stands for token.
    std::vector<std::string> answers_on_fresh_home(const std::vector<std::pair<std::string, std::string>>& calls,
                                                   const std::string& token, bool agent_first) {
        TempDir fresh;
        ScopedEnv data_home("XDG_DATA_HOME", fresh.str());
        std::vector<std::string> answers;
        if (agent_first) {
            EXPECT_EQ(call("initialize_agent"), "true");
        }
        for (auto [name, args] : calls) {
            if (auto at = args.find("{token}"); at != std::string::npos) args.replace(at, 7, token);
            answers.push_back(call(name, args));
        }
        return answers;
    }
};

TEST_F(FreshHomeTest, CommandsThatUseTheStoreWorkBeforeTheAgentIsBuilt) {
    const std::string session = R"({"userId":"u-1","teamId":null,"accessToken":"{token}","email":"ada@example.com"})";
    const std::string report = R"({"description":"d","category":"Coding","jiraTicketId":null,"durationSeconds":30})";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> calls;  // the first is the one under test
    } cases[] = {
        {"a pasted-token sign-in",
         {{"login_with_code", R"({"code":"{token}"})"},
          {"get_auth_session", "{}"},
          {"is_logged_in", "{}"},
          {"get_current_user", "{}"}}},
        {"the sign-in record read", {{"get_auth_session", "{}"}, {"is_logged_in", "{}"}}},
        {"sign-out", {{"logout", "{}"}, {"get_auth_session", "{}"}}},
        {"a backend session stored",
         {{"save_user_session", session},
          {"get_current_user", "{}"},
          {"upload_activity_report", report},
          {"force_sync_now", "{}"},
          {"clear_user_session", "{}"},
          {"get_current_user", "{}"}}},
        {"the backend session read", {{"get_current_user", "{}"}}},
        {"the backend session cleared", {{"clear_user_session", "{}"}}},
        // The sync opens the store without making its folder: here the sign-in record's read makes it.
        {"a sync", {{"get_auth_session", "{}"}, {"force_sync_now", "{}"}}},
        {"an upload", {{"upload_activity_report", report}}},
        {"the teams", {{"get_user_teams", "{}"}}},
        {"the active team", {{"set_active_team", R"({"teamId":"t-1"})"}}},
        {"a team joined", {{"join_team", R"({"token":"x"})"}}},
        {"the Jira tasks", {{"fetch_jira_tasks", "{}"}}},
        {"the Jira profile", {{"fetch_jira_profile", "{}"}}},
        {"the Linear tasks", {{"fetch_linear_tasks", "{}"}}},
        {"the Linear profile", {{"fetch_linear_profile", "{}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string token = fakes.state().issue_tokens(fakes::Peer::Backend, "u-1").access_token;
        ::testing::internal::CaptureStdout();
        const auto first = answers_on_fresh_home(c.calls, token, false);
        const auto after_agent = answers_on_fresh_home(c.calls, token, true);
        (void)::testing::internal::GetCapturedStdout();
        for (const auto& answer : first) EXPECT_EQ(answer.find("no such table"), std::string::npos) << answer;
        EXPECT_EQ(first, after_agent);
    }
}

}  // namespace
}  // namespace qm
