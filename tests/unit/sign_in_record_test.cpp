// A damaged sign-in record is no sign-in anywhere: every reader gives the same
// verdict, and no command sends its token to any service.
#include <gtest/gtest.h>

#include <vector>

#include "sign_in_fixture.hpp"
#include "sync/sync.hpp"

namespace qm {
namespace {

using fakes::Peer;

class DamagedRecordTest : public qm::testing::SignInTest {};

TEST_F(DamagedRecordTest, ProviderNamedTwiceIsNoSignInAndSendsNothing) {
    const std::string token = fakes.state().issue_tokens(Peer::Backend, "u-1").access_token;
    // A team-backend sign-in whose "provider" is named twice; the last says Linear.
    const std::string record =
        R"({"user":{"id":"u-1","email":"ada@example.com","display_name":"Ada","avatar_url":null,"provider":"google"},)"
        R"("access_token":")" +
        token + R"(","refresh_token":"rt-1","provider":"google","provider":"linear"})";
    auto conn = connect();
    auto stmt = conn.prepare("INSERT OR REPLACE INTO config (key, value) VALUES ('auth_session', ?1)");
    ASSERT_TRUE(stmt);
    ASSERT_EQ(stmt->bind(1, std::string_view(record)).step(), db::Step::Done);

    struct Case {
        const char* command;
        const char* args;
        std::string answer;
    } cases[] = {
        {"get_auth_session", "{}", "null"},
        {"is_logged_in", "{}", "false"},
        {"get_current_user", "{}", "null"},
        {"fetch_linear_tasks", "{}", "error: Not logged in with Linear"},
        {"fetch_linear_profile", "{}", "error: Not logged in with Linear"},
        {"get_user_teams", "{}", "error: Not logged in"},
        {"upload_activity_report",
         R"({"description":"d","category":"Coding","jiraTicketId":null,"durationSeconds":30})",
         "error: Not logged in"},
        {"force_sync_now", "{}", R"("Sync Report:\n\nNot logged in - sync disabled")"},
    };
    // Answers are compared after the capture ends, so failures are not swallowed with it.
    std::vector<std::string> answers;
    ::testing::internal::CaptureStdout();
    for (const auto& c : cases) answers.push_back(call(c.command, c.args));
    // The sync thread's cycle takes no session either.
    auto cycle = sync::perform_sync(db_path());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(answers[i], cases[i].answer) << cases[i].command;
    EXPECT_EQ(cycle, "Not logged in - sync disabled");
    EXPECT_EQ(printed.find(token), std::string::npos);

    for (const auto& request : fakes.state().requests()) {
        std::string sent = request.target + " " + request.body;
        for (const auto& [name, value] : request.headers) sent += " " + value;
        EXPECT_EQ(sent.find(token), std::string::npos) << request.method << " " << request.path;
    }
    EXPECT_TRUE(fakes.state().requests().empty());
    // No session was derived from the record and kept for later.
    EXPECT_EQ(config_value("user_session"), std::nullopt);
    EXPECT_EQ(config_value("auth_session"), record);
}

}  // namespace
}  // namespace qm
