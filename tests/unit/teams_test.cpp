// Teams against a scripted backend: the list, the active team and every step of a
// join by invitation code, renewals included.
#include <gtest/gtest.h>

#include "concurrent_renewal.hpp"
#include "scripted_backend.hpp"
#include "store_fixture.hpp"
#include "backend/session.hpp"
#include "teams/teams.hpp"

namespace qm::teams {
namespace {

using testing::BackendEnv;
using testing::Reply;

constexpr const char* kInvitationsGet = "GET /rest/v1/invitations";
constexpr const char* kMembersPost = "POST /rest/v1/team_members";
constexpr const char* kRefresh = "POST /auth/v1/token";

class TeamsTest : public qm::testing::StoreTest {
protected:
    void SetUp() override { (void)agent::QuillmarkAgent::create(); }

    void sign_in(std::optional<std::string> team = std::nullopt, std::string email = "Dev@Example.com") {
        ASSERT_TRUE(backend::save_user_session("u-1", team, "at-1", "rt-1", email));
    }
    std::optional<backend::UserSession> session() {
        auto conn = connect();
        return backend::get_user_session(conn);
    }
    static std::string invitation(const std::string& fields) {
        return R"([{"team_id":"team-9","expires_at":"2999-01-01T00:00:00+00:00","used_at":null,"created_by":"boss")" +
               fields + "}]";
    }
    BackendEnv env;
};

TEST_F(TeamsTest, WithoutSessionNothingIsSent) {
    EXPECT_EQ(get_user_teams().error(), "Not logged in");
    EXPECT_EQ(set_active_team("t").error(), "Not logged in");
    EXPECT_EQ(join_team("code").error(), "Not logged in. Please sign in first.");
    EXPECT_TRUE(env.backend.seen().empty());
}

TEST_F(TeamsTest, ListAnswersRowsAsReceivedAndTheActiveTeam) {
    sign_in("team-1");
    const std::string rows = R"([{"team_id":"team-1","role":"member","joined_at":"2026-01-02T03:04:05+00:00"}])";
    env.backend.script("GET /rest/v1/team_members", Reply{200, rows});
    ::testing::internal::CaptureStdout();
    auto teams = get_user_teams();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Team] Found 1 team memberships, active: Some(\"team-1\")\n");
    ASSERT_TRUE(teams) << teams.error();
    EXPECT_EQ(to_json_text(*teams), R"({"active_team_id":"team-1","teams":)" + rows + "}");
    auto sent = env.backend.seen("GET /rest/v1/team_members").at(0);
    EXPECT_EQ(sent.target, "/rest/v1/team_members?user_id=eq.u-1&select=team_id,role,joined_at");
    EXPECT_EQ(sent.header("Authorization"), "Bearer at-1");
}

TEST_F(TeamsTest, NoMembershipsAndNoActiveTeam) {
    sign_in();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(to_json_text(*get_user_teams()), R"({"active_team_id":null,"teams":[]})");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Team] Found 0 team memberships, active: None\n");
}

TEST_F(TeamsTest, ActiveTeamNotAmongTheRowsIsCleared) {
    sign_in("team-gone");
    const std::string rows = R"([{"team_id":"team-1","role":"member","joined_at":"2026-01-02T03:04:05+00:00"}])";
    env.backend.script("GET /rest/v1/team_members", Reply{200, rows});
    ::testing::internal::CaptureStdout();
    auto teams = get_user_teams();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Team] Active team team-gone is not among your teams any more: cleared\n"
              "[Sync] User session saved for: Dev@Example.com\n"
              "[Team] Found 1 team memberships, active: None\n");
    ASSERT_TRUE(teams) << teams.error();
    EXPECT_EQ(to_json_text(*teams), R"({"active_team_id":null,"teams":)" + rows + "}");
    EXPECT_EQ(session(), (backend::UserSession{"u-1", std::nullopt, "at-1", "rt-1", "Dev@Example.com"}));

    // A list that could not be read clears nothing.
    sign_in("team-gone");
    env.backend.script("GET /rest/v1/team_members", Reply{500, "down"});
    EXPECT_FALSE(get_user_teams());
    EXPECT_EQ(session()->team_id, "team-gone");
}

TEST_F(TeamsTest, ListRefusedAndRenewalFailing) {
    sign_in();
    env.backend.script("GET /rest/v1/team_members", Reply{401, R"({"code":"PGRST301","message":"JWT expired"})"});
    env.backend.script(kRefresh, Reply{400, R"({"error":"invalid_grant"})"});
    EXPECT_EQ(get_user_teams().error(),
              R"(Failed to fetch teams (HTTP 401 Unauthorized): {"code":"PGRST301","message":"JWT expired"})");
}

TEST_F(TeamsTest, ListRenewedOnRefusal) {
    sign_in();
    env.backend.script("GET /rest/v1/team_members", Reply{401, "{}"});
    env.backend.script(kRefresh, Reply{200, R"({"access_token":"at-2","refresh_token":"rt-2"})"});
    ASSERT_TRUE(get_user_teams());
    auto sent = env.backend.seen("GET /rest/v1/team_members");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer at-2");
    EXPECT_EQ(session()->access_token, "at-2");
}

TEST_F(TeamsTest, SetActiveTeamKeepsEverythingElse) {
    sign_in();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(set_active_team("team-5"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Team] Setting active team to: team-5\n[Sync] User session saved for: Dev@Example.com\n");
    EXPECT_EQ(session(), (backend::UserSession{"u-1", "team-5", "at-1", "rt-1", "Dev@Example.com"}));
    EXPECT_TRUE(env.backend.seen().empty());
}

// A team is picked while a renewal on another thread stores new tokens: neither
// write loses the other.
TEST_F(TeamsTest, PickingATeamNeverUndoesARenewal) {
    ASSERT_TRUE(backend::save_user_session("u-1", std::nullopt, "at-0", "rt-0", "dev@example.com"));
    testing::ConcurrentRenewal renewal(db_path());
    ::testing::internal::CaptureStdout();
    int picks = 0;
    for (; (picks < 300 || renewal.renewals() < 300) && picks < 5000 && !renewal.lost(); ++picks) {
        auto picked = set_active_team(picks % 2 ? "team-1" : "team-2");
        ASSERT_TRUE(picked) << picked.error();
    }
    renewal.stop();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(renewal.error(), "");
    EXPECT_EQ(renewal.lost(), 0) << "picking a team put back the tokens before renewal " << renewal.lost();
    EXPECT_EQ(rows("SELECT value FROM config WHERE key = 'user_session'").at(0).at(0),
              backend::to_stored_text(backend::UserSession{"u-1", picks % 2 ? "team-2" : "team-1",
                                                           renewal.last_access_token(), renewal.last_refresh_token(),
                                                           "dev@example.com"}));
}

TEST_F(TeamsTest, JoinRunsEveryStep) {
    sign_in();
    env.backend.script("GET /auth/v1/user",
                       Reply{200, R"({"id":"u-1","user_metadata":{"full_name":"Dev One","avatar_url":"http://a/p.png"}})"});
    env.backend.script(kInvitationsGet, Reply{200, invitation(R"(,"email":"dev@example.COM")")});
    ::testing::internal::CaptureStdout();
    auto joined = join_team("a&b #c");
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(to_json_text(*joined), R"({"success":true,"team_id":"team-9"})");
    EXPECT_EQ(out.find("a&b"), std::string::npos) << "the code is never logged";
    EXPECT_NE(out.find("[Team] Analyzing match: Session Email 'Dev@Example.com' vs Invitation Email "
                       "'Some(\"dev@example.COM\")'\n"),
              std::string::npos);

    auto profile = env.backend.seen("POST /rest/v1/profiles").at(0);
    EXPECT_EQ(profile.body, R"({"avatar_url":"http://a/p.png","display_name":"Dev One","id":"u-1","role":"worker"})");
    EXPECT_EQ(profile.header("Prefer"), "resolution=merge-duplicates,return=minimal");
    auto lookup = env.backend.seen(kInvitationsGet).at(0);
    EXPECT_EQ(lookup.target,
              "/rest/v1/invitations?token=eq.a%26b%20%23c&select=team_id,expires_at,used_at,created_by,email");
    auto member = json::parse(env.backend.seen(kMembersPost).at(0).body);
    EXPECT_EQ(member["role"], "member");
    EXPECT_EQ(member["team_id"], "team-9");
    EXPECT_EQ(member["user_id"], "u-1");
    auto mark = env.backend.seen("PATCH /rest/v1/invitations").at(0);
    EXPECT_EQ(mark.target, "/rest/v1/invitations?token=eq.a%26b%20%23c");
    EXPECT_EQ(mark.header("Prefer"), "");
    EXPECT_TRUE(json::parse(mark.body).contains("used_at"));
    EXPECT_EQ(session()->team_id, "team-9");
}

TEST_F(TeamsTest, UserLookupRefusedStillJoinsWithDefaults) {
    sign_in();
    env.backend.script("GET /auth/v1/user", Reply{401, R"({"code":401,"msg":"expired"})"});
    env.backend.script(kRefresh, Reply{400, "{}"});
    env.backend.script(kInvitationsGet, Reply{200, invitation("")});
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(join_team("code"));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                  "[Team] JWT might be expired (HTTP 401 Unauthorized), attempting refresh...\n"),
              std::string::npos);
    EXPECT_EQ(env.backend.seen("POST /rest/v1/profiles").at(0).body,
              R"({"avatar_url":null,"display_name":"User","id":"u-1","role":"worker"})");
}

TEST_F(TeamsTest, InvitationChecks) {
    struct Case {
        std::string rows;
        std::string error;
    } cases[] = {
        {"[]", "Invalid invitation token"},
        {R"([{"team_id":"t","expires_at":"2999-01-01T00:00:00Z","used_at":"2026-01-01T00:00:00+00:00"}])",
         "This invitation has already been used"},
        {R"([{"team_id":"t","expires_at":"2001-01-01T00:00:00+00:00"}])", "This invitation has expired"},
        {R"([{"team_id":"t","expires_at":"next week"}])", "This invitation has expired"},
        {R"([{"team_id":"t","email":"other@example.com"}])", "This invitation was sent to a different email address"},
        {R"([{"team_id":7}])", "Malformed invitation (missing team_id)"},
    };
    sign_in();
    for (const auto& c : cases) {
        env.backend.script(kInvitationsGet, Reply{200, c.rows});
        EXPECT_EQ(join_team("code").error(), c.error) << c.rows;
    }
    EXPECT_TRUE(env.backend.seen(kMembersPost).empty());
    env.backend.script(kInvitationsGet, Reply{403, ""});
    EXPECT_EQ(join_team("code").error(), "Error validating invitation (HTTP 403 Forbidden): ");
}

TEST_F(TeamsTest, OpenInvitationCanBeRedeemedByAnyone) {
    sign_in();
    for (const char* email : {"", R"(,"email":null)", R"(,"email":"")"}) {
        env.backend.script(kInvitationsGet, Reply{200, invitation(email)});
        EXPECT_TRUE(join_team("code")) << email;
    }
}

TEST_F(TeamsTest, AlreadyAMemberCountsAsJoined) {
    sign_in();
    env.backend.script(kInvitationsGet, Reply{200, invitation("")});
    env.backend.script(kMembersPost, Reply{409, R"({"code":"23505","message":"duplicate key value violates unique )"
                                                R"(constraint \"unique_team_user\""})"});
    env.backend.script("PATCH /rest/v1/invitations", Reply{500, "down"});
    auto joined = join_team("code");
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ((*joined)["team_id"], "team-9");
    EXPECT_EQ(env.backend.seen("PATCH /rest/v1/invitations").size(), 1u);
    EXPECT_EQ(session()->team_id, "team-9");
}

TEST_F(TeamsTest, MembershipRefused) {
    sign_in();
    env.backend.script(kInvitationsGet, Reply{200, invitation("")});
    env.backend.script(kMembersPost, Reply{403, R"({"code":"42501","message":"new row violates row-level security"})"});
    EXPECT_EQ(join_team("code").error(),
              R"(Failed to join team: {"code":"42501","message":"new row violates row-level security"})");
    EXPECT_TRUE(env.backend.seen("PATCH /rest/v1/invitations").empty());
    EXPECT_FALSE(session()->team_id);
    // A refusal of the row, not of the token: no refresh token is spent on it.
    EXPECT_TRUE(env.backend.seen(kRefresh).empty());
}

TEST_F(TeamsTest, RenewalsChainTheNewestSession) {
    sign_in();
    env.backend.script("GET /auth/v1/user", Reply{401, "{}"});
    env.backend.script(kRefresh, Reply{200, R"({"access_token":"at-2","refresh_token":"rt-2"})"});
    env.backend.script(kInvitationsGet, Reply{401, "{}"});
    env.backend.script(kInvitationsGet, Reply{200, invitation("")});
    env.backend.script(kRefresh, Reply{200, R"({"access_token":"at-3","refresh_token":"rt-3"})"});
    env.backend.script(kMembersPost, Reply{401, "{}"});
    env.backend.script(kRefresh, Reply{200, R"({"access_token":"at-4","refresh_token":"rt-4"})"});
    ASSERT_TRUE(join_team("code"));

    auto refreshes = env.backend.seen(kRefresh);
    ASSERT_EQ(refreshes.size(), 3u);
    EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"rt-1"})");
    EXPECT_EQ(refreshes[1].body, R"({"refresh_token":"rt-2"})");
    EXPECT_EQ(refreshes[2].body, R"({"refresh_token":"rt-3"})");
    EXPECT_EQ(env.backend.seen("PATCH /rest/v1/invitations").at(0).header("Authorization"), "Bearer at-4");
    EXPECT_EQ(session(), (backend::UserSession{"u-1", "team-9", "at-4", "rt-4", "Dev@Example.com"}));
}

}  // namespace
}  // namespace qm::teams
