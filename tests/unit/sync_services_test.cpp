// Sync and teams against the fake team backend (answering like the real REST and
// auth interfaces, with rotating refresh tokens) and the fake model server.
#include <gtest/gtest.h>

#include <set>

#include "auth/session.hpp"
#include "fakes/fake_backend_rest.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/fake_services.hpp"
#include "store_fixture.hpp"
#include "backend/session.hpp"
#include "sync/sync.hpp"
#include "teams/teams.hpp"

namespace qm::sync {
namespace {

using backend::get_user_session;
using fakes::Peer;
using testing::ScopedEnv;
namespace rest = fakes::backend_rest;

class ServicesTest : public qm::testing::StoreTest {
protected:
    ServicesTest() {
        services_.seed_defaults();
        services_.start();
        for (const auto& [name, value] : services_.environment()) env_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
        env_.push_back(std::make_unique<ScopedEnv>("QUILLMARK_LLM_URL", model_.base_url()));
        model_.set_default_reply(fakes::ModelReply::content("Built the parser and its tests."));
    }
    void SetUp() override { (void)agent::QuillmarkAgent::create(); }

    // A pasted-token sign-in of Ada, as the sign-in flow stores it.
    fakes::IssuedTokens sign_in() {
        auto tokens = services_.state().issue_tokens(Peer::Backend, "u-1");
        auto conn = connect();
        auto stmt = conn.prepare("INSERT OR REPLACE INTO config (key, value) VALUES ('auth_session', ?1)");
        const std::string record =
            R"({"user":{"id":"u-1","email":"ada@example.com","display_name":"Ada Lovelace","avatar_url":null,)"
            R"("provider":"google"},"access_token":")" +
            tokens.access_token + R"(","refresh_token":")" + tokens.refresh_token + R"(","provider":"google"})";
        EXPECT_EQ(stmt->bind(1, std::string_view(record)).step(), db::Step::Done);
        return tokens;
    }
    void add_reports(int count, const std::string& type = "Coding", const std::string& ticket = "PROJ-1") {
        auto conn = connect();
        ASSERT_TRUE(conn.exec("BEGIN"));
        for (int i = 0; i < count; ++i) {
            auto stmt = conn.prepare(
                "INSERT INTO reports (description, activity_type, jira_ticket_id, duration_seconds) VALUES (?, ?, ?, 30)");
            ASSERT_EQ(stmt->bind(1, std::string_view("report " + std::to_string(i)))
                          .bind(2, std::string_view(type))
                          .bind(3, std::string_view(ticket))
                          .step(),
                      db::Step::Done);
        }
        ASSERT_TRUE(conn.exec("COMMIT"));
    }
    size_t unsynced() { return rows("SELECT id FROM reports WHERE synced = 0").size(); }
    std::string cycle() {
        auto result = perform_sync(db_path());
        EXPECT_TRUE(result) << result.error();
        return result.value_or("");
    }
    nlohmann::json sessions() { return rest::rows(services_.state(), "work_sessions"); }
    // Seconds of the backend's work sessions of one person.
    std::vector<long long> seconds_of(const std::string& user_id) {
        std::vector<long long> out;
        for (const auto& session : sessions())
            if (session["user_id"] == user_id) out.push_back(session["duration_seconds"].get<long long>());
        return out;
    }
    // The pasted-token sign-in of the page, for a person of the fake backend.
    void log_in(const std::string& user_id) {
        auto tokens = services_.state().issue_tokens(Peer::Backend, user_id);
        auto signed_in = auth::login_with_code(tokens.access_token);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }

    fakes::FakeServices services_;
    fakes::FakeModelServer model_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ServicesTest, ReportsArriveAsOneWorkSessionAndAreMarked) {
    sign_in();
    add_reports(2, "Coding", "PROJ-1");
    add_reports(1, "Debugging", "PROJ-2");
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    auto stored = sessions();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["user_id"], "u-1");
    EXPECT_EQ(stored[0]["duration_seconds"], 90);
    EXPECT_EQ(stored[0]["category_breakdown"], nlohmann::json({{"Coding", 60}, {"Debugging", 30}}));
    EXPECT_EQ(stored[0]["jira_breakdown"], nlohmann::json({{"PROJ-1", 60}, {"PROJ-2", 30}}));
    EXPECT_EQ(stored[0]["summary"], "Built the parser and its tests.");
    EXPECT_EQ(unsynced(), 0u);
    EXPECT_EQ(model_.chat_requests().size(), 1u);
}

TEST_F(ServicesTest, ExpiredTokenIsRenewedAndTheRotatedTokenKept) {
    auto first = sign_in();
    add_reports(3);
    services_.state().expire_access_tokens(Peer::Backend);
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    EXPECT_EQ(sessions().size(), 1u);
    EXPECT_EQ(unsynced(), 0u);

    auto conn = connect();
    auto session = get_user_session(conn);
    ASSERT_TRUE(session);
    EXPECT_NE(session->access_token, first.access_token);
    EXPECT_NE(session->refresh_token, first.refresh_token);

    // Expired again: the stored, rotated refresh token is the one sent.
    services_.state().expire_access_tokens(Peer::Backend);
    add_reports(1);
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    // (A spent refresh token would be refused, and this upload would fail.)
    EXPECT_EQ(services_.state().requests_to("/auth/v1/token").size(), 2u);
    EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(ServicesTest, BackendDownForACycleThenUp) {
    sign_in();
    add_reports(4);
    {
        ScopedEnv down{"VITE_SUPABASE_URL", std::string("http://127.0.0.1:1")};
        EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: error sending request", 0), 0u);
    }
    services_.state().inject("/rest/v1/work_sessions", fakes::Fault::ServerError, 1);
    EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: HTTP 500 Internal Server Error: ", 0), 0u);
    EXPECT_EQ(unsynced(), 4u);
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0]["duration_seconds"], 120);
    EXPECT_EQ(unsynced(), 0u);
}

TEST_F(ServicesTest, TenThousandRowsDrainWithNothingLostOrDuplicated) {
    sign_in();
    add_reports(10000);
    int cycles = 0;
    while (cycle() != "No new activity to report.") ++cycles;
    EXPECT_EQ(cycles, 200);
    long long total = 0;
    for (const auto& session : sessions()) total += session["duration_seconds"].get<long long>();
    EXPECT_EQ(total, 10000 * 30);
    EXPECT_EQ(unsynced(), 0u);
    std::set<std::string> seen;
    for (const auto& chat : model_.chat_requests()) {
        std::string prompt = nlohmann::json::parse(chat.body)["messages"][0]["content"];
        for (size_t at = prompt.find("] report "); at != std::string::npos; at = prompt.find("] report ", at + 1))
            EXPECT_TRUE(seen.insert(prompt.substr(at, prompt.find('\n', at) - at)).second);
    }
    EXPECT_EQ(seen.size(), 10000u);
}

TEST_F(ServicesTest, JoiningATeamTagsLaterUploads) {
    sign_in();
    rest::add_team(services_.state(), "team-1", "Core", "u-owner");
    rest::add_invitation(services_.state(), {"code-for-ada", "team-1", "Ada@Example.com"});
    auto joined = teams::join_team("code-for-ada");
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(to_json_text(*joined), R"({"success":true,"team_id":"team-1"})");

    auto invitation = rest::rows(services_.state(), "invitations")[0];
    EXPECT_FALSE(invitation["used_at"].is_null());
    EXPECT_EQ(invitation["used_by"], "u-1");
    auto profile = rest::rows(services_.state(), "profiles");
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0]["display_name"], "Ada Lovelace");

    auto teams = teams::get_user_teams();
    ASSERT_TRUE(teams) << teams.error();
    EXPECT_EQ((*teams)["active_team_id"], "team-1");
    ASSERT_EQ((*teams)["teams"].size(), 1u);
    EXPECT_EQ((*teams)["teams"][0]["role"], "member");

    EXPECT_EQ(teams::join_team("code-for-ada").error(), "This invitation has already been used");

    add_reports(1);
    cycle();
    EXPECT_EQ(sessions()[0]["team_id"], "team-1");
}

TEST_F(ServicesTest, BackendRefusesWhatTheClientWouldNotCheck) {
    sign_in();
    rest::add_team(services_.state(), "team-1", "Core", "u-owner");
    rest::add_invitation(services_.state(), {"for-someone-else", "team-1", "bob@example.com"});
    EXPECT_EQ(teams::join_team("for-someone-else").error(), "Invalid invitation token");

    // Uploading into a team without membership is refused; the work session then
    // arrives without the team.
    ASSERT_TRUE(teams::set_active_team("team-1"));
    add_reports(2);
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    auto uploads = services_.state().requests_to("/rest/v1/work_sessions");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(uploads[0].body)["team_id"], "team-1");
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(sessions()[0]["team_id"], nullptr);
    EXPECT_EQ(unsynced(), 0u);
}

TEST_F(ServicesTest, RemovedFromTheActiveTeamTheReportsStillArrive) {
    sign_in();
    rest::add_team(services_.state(), "team-1", "Core", "u-owner");
    rest::add_invitation(services_.state(), {"code-for-ada", "team-1", "ada@example.com"});
    ASSERT_TRUE(teams::join_team("code-for-ada"));
    add_reports(2);
    cycle();
    EXPECT_EQ(sessions()[0]["team_id"], "team-1");

    rest::remove_member(services_.state(), "team-1", "u-1");
    add_reports(3);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[CloudSync] Upload refused for team team-1 (not a member of it any more?): sending the work "
                       "session without a team\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[CloudSync] No longer a member of team team-1: active team cleared\n"), std::string::npos) << out;
    ASSERT_EQ(sessions().size(), 2u);
    EXPECT_EQ(sessions()[1]["team_id"], nullptr);
    EXPECT_EQ(sessions()[1]["duration_seconds"], 90);
    EXPECT_EQ(unsynced(), 0u);

    // Later uploads go without the team at once.
    auto conn = connect();
    EXPECT_EQ(get_user_session(conn)->team_id, std::nullopt);
    const size_t uploads = services_.state().requests_to("/rest/v1/work_sessions").size();
    add_reports(1);
    cycle();
    EXPECT_EQ(services_.state().requests_to("/rest/v1/work_sessions").size(), uploads + 1);
    EXPECT_EQ(sessions().size(), 3u);
}

TEST_F(ServicesTest, StaleActiveTeamIsClearedWhenTheTeamsAreRead) {
    sign_in();
    rest::add_team(services_.state(), "team-1", "Core", "u-owner");
    rest::add_team(services_.state(), "team-2", "Web", "u-owner");
    for (const char* team : {"team-1", "team-2"})
        rest::add_invitation(services_.state(), {std::string("code-") + team, team, "ada@example.com"});
    ASSERT_TRUE(teams::join_team("code-team-1"));
    ASSERT_TRUE(teams::join_team("code-team-2"));
    rest::remove_member(services_.state(), "team-2", "u-1");

    auto listed = teams::get_user_teams();
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["active_team_id"], nullptr);
    ASSERT_EQ((*listed)["teams"].size(), 1u);
    auto conn = connect();
    EXPECT_EQ(get_user_session(conn)->team_id, std::nullopt);
}

// The backend stores the work session but answers after the client gave up: the
// same rows go again, before newer ones, and the backend counts them once.
TEST_F(ServicesTest, AnswerAfterTheTimeOutCountsOnce) {
    sign_in();
    add_reports(3);
    services_.state().locked([](fakes::FakeData& d) {
        d.slow_delay = std::chrono::seconds(32);  // beyond the upload's 30 seconds
        return 0;
    });
    services_.state().inject("/rest/v1/work_sessions", fakes::Fault::LateAnswer, 1);
    EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: ", 0), 0u);
    EXPECT_EQ(sessions().size(), 1u);
    EXPECT_EQ(unsynced(), 3u);

    add_reports(1, "Testing");
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    EXPECT_EQ(unsynced(), 1u);
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    EXPECT_EQ(unsynced(), 0u);
    ASSERT_EQ(sessions().size(), 2u);
    EXPECT_EQ(sessions()[0]["duration_seconds"], 90);
    EXPECT_EQ(sessions()[1]["category_breakdown"], nlohmann::json({{"Testing", 30}}));
    EXPECT_EQ(services_.state().requests_to("/rest/v1/work_sessions").size(), 3u);
}

// The program ends (here: the store refuses the marking) after the backend stored a
// work session: the next cycle sends that batch again unchanged, the backend
// recognises it, and the rows are marked.
TEST_F(ServicesTest, StoredButNotMarkedCountsOnce) {
    sign_in();
    add_reports(3);
    exec("CREATE TRIGGER refuse_marking BEFORE UPDATE OF synced ON reports BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    EXPECT_EQ(unsynced(), 3u);
    exec("DROP TRIGGER refuse_marking");

    add_reports(2, "Testing");
    ::testing::internal::CaptureStdout();
    cycle();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[CloudSync] Summarizing 3 reports...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[CloudSync] The backend already holds this work session (sent before); counted once\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(unsynced(), 2u);
    cycle();
    EXPECT_EQ(unsynced(), 0u);
    long long total = 0;
    for (const auto& session : sessions()) total += session["duration_seconds"].get<long long>();
    EXPECT_EQ(total, 5 * 30);
    EXPECT_EQ(sessions().size(), 2u);
}

// The backend stores a work session, but a gateway answers 504 in its place, or the
// connection drops in the middle of the answer to its repeat: the batch goes again
// unchanged until an answer settles it, and the backend counts it once.
TEST_F(ServicesTest, AnswerLostAfterTheCommitCountsOnce) {
    sign_in();
    add_reports(3);
    services_.state().inject("/rest/v1/work_sessions", fakes::Fault::GatewayTimeoutAfterCommit, 1);
    EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: HTTP 504 Gateway Timeout: upstream request timeout)", 0), 0u);
    EXPECT_EQ(sessions().size(), 1u);

    add_reports(1, "Testing");
    services_.state().inject("/rest/v1/work_sessions", fakes::Fault::CutShortAfterCommit, 1);
    EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: HTTP 409 Conflict: )", 0), 0u);
    EXPECT_EQ(unsynced(), 4u);
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    EXPECT_EQ(unsynced(), 1u);
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    EXPECT_EQ(unsynced(), 0u);
    EXPECT_EQ(seconds_of("u-1"), (std::vector<long long>{90, 30}));
}

// Ada's upload is stored but its answer lost; she signs out and Bea signs in. Bea's
// cycles send only Bea's reports; Ada's batch waits for Ada and then counts once.
TEST_F(ServicesTest, PendingBatchIsNeverSentUnderAnotherAccount) {
    services_.state().add_user({"u-2", "bea@example.com", "Bea", std::nullopt, std::nullopt});
    log_in("u-1");
    add_reports(3);
    services_.state().inject("/rest/v1/work_sessions", fakes::Fault::GatewayTimeoutAfterCommit, 1);
    EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: ", 0), 0u);
    ASSERT_TRUE(auth::logout());

    log_in("u-2");
    add_reports(2, "Testing", "PROJ-9");
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    EXPECT_EQ(cycle(), "No new activity to report.");
    EXPECT_EQ(unsynced(), 3u);
    EXPECT_EQ(seconds_of("u-2"), (std::vector<long long>{60}));
    ASSERT_TRUE(auth::logout());

    log_in("u-1");
    EXPECT_EQ(cycle(), "Built the parser and its tests.");
    EXPECT_EQ(unsynced(), 0u);
    EXPECT_EQ(cycle(), "No new activity to report.");
    EXPECT_EQ(seconds_of("u-1"), (std::vector<long long>{90}));
    EXPECT_EQ(seconds_of("u-2"), (std::vector<long long>{60}));
}

}  // namespace
}  // namespace qm::sync
