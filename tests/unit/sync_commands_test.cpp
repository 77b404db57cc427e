// The sync and team commands through the command table: argument keys, answers and
// error texts as the page receives them.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "scripted_backend.hpp"
#include "command_answer.hpp"
#include "store_fixture.hpp"
#include "sync/sync_thread.hpp"

namespace qm::app {
namespace {

class SyncCommandTest : public qm::testing::StoreTest {
protected:
    void SetUp() override { (void)agent::QuillmarkAgent::create(); }

    // The command's answer as the page sees it (see command_answer).
    std::string call(const std::string& name, const std::string& args_json = "{}") {
        return qm::testing::command_answer(app, name, args_json);
    }

    App app;
    qm::testing::BackendEnv env;
};

TEST_F(SyncCommandTest, AnswersAsThePageSeesThem) {
    const std::string member = R"([{"team_id":"t-1","role":"member","joined_at":"2026-12-17T09:00:00+00:00"}])";
    env.backend.set_default("GET /rest/v1/team_members", {200, member});
    struct Case {
        const char* name;
        const char* args;
        std::string answer;
    } cases[] = {
        {"get_current_user", "{}", "null"},
        {"force_sync_now", "{}", R"("Sync Report:\n\nNot logged in - sync disabled")"},
        {"get_user_teams", "{}", "error: Not logged in"},
        {"set_active_team", R"({"teamId":"t"})", "error: Not logged in"},
        {"join_team", R"({"token":"x"})", "error: Not logged in. Please sign in first."},
        {"upload_activity_report", R"({"description":"d","category":"Coding","durationSeconds":30})",
         "error: Not logged in"},
        {"upload_activity_report", R"({"description":"d","category":"Coding","durationSeconds":2147483648})",
         "error: invalid args `durationSeconds` for command `upload_activity_report`: invalid value: integer "
         "`2147483648`, expected i32"},
        {"save_user_session", R"({"userId":"u","accessToken":"a"})",
         "error: invalid args `email` for command `save_user_session`: command save_user_session missing required "
         "key email"},
        {"save_user_session", R"({"userId":"u","teamId":null,"accessToken":"a","email":"e"})", "null"},
        {"get_current_user", "{}",
         R"({"user_id":"u","team_id":null,"access_token":"a","refresh_token":null,"email":"e"})"},
        {"set_active_team", R"({"teamId":"t-1"})", "null"},
        {"get_user_teams", "{}", R"({"active_team_id":"t-1","teams":)" + member + "}"},
        {"upload_activity_report",
         R"({"description":"d","category":"Coding","jiraTicketId":"P-1","durationSeconds":2147483647})", "null"},
        {"force_sync_now", "{}", R"("Sync Report:\n\nNo new activity to report.")"},
        {"clear_user_session", "{}", "null"},
        {"get_current_user", "{}", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.answer) << c.name << " " << c.args;
}

TEST_F(SyncCommandTest, InitialisingTheAgentStartsTheOneSyncThread) {
    EXPECT_EQ(call("initialize_agent"), "true");
    EXPECT_EQ(sync::sync_threads_started(), 1);
    // A reload builds a fresh agent but no second thread.
    EXPECT_EQ(call("initialize_agent"), "true");
    EXPECT_EQ(sync::sync_threads_started(), 1);
    EXPECT_FALSE(sync::start_sync_thread(db_path()));
}

}  // namespace
}  // namespace qm::app
