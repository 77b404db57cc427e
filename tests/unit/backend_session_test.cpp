// The backend session: its stored and read forms, how it follows the sign-in record,
// and token renewal.
#include <gtest/gtest.h>

#include "concurrent_renewal.hpp"
#include "scripted_backend.hpp"
#include "store_fixture.hpp"
#include "backend/session.hpp"

namespace qm::backend {
namespace {

using testing::BackendEnv;
using testing::Reply;

class SessionTest : public qm::testing::StoreTest {
protected:
    void SetUp() override { (void)agent::QuillmarkAgent::create(); }

    void put(const std::string& key, const std::string& value) {
        auto conn = connect();
        auto stmt = conn.prepare("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)");
        ASSERT_TRUE(stmt);
        ASSERT_EQ(stmt->bind(1, std::string_view(key)).bind(2, std::string_view(value)).step(), db::Step::Done);
    }
    std::string stored(const std::string& key) {
        auto found = rows("SELECT value FROM config WHERE key = '" + key + "'");
        return found.empty() ? "<none>" : found[0][0];
    }
    std::optional<UserSession> read_session() {
        auto conn = connect();
        return get_user_session(conn);
    }
    // read_session() with what it printed.
    std::pair<std::optional<UserSession>, std::string> read_logged() {
        ::testing::internal::CaptureStdout();
        auto session = read_session();
        return {session, ::testing::internal::GetCapturedStdout()};
    }

    static std::string record(const std::string& provider, const std::string& access,
                              const std::string& refresh = "null", const std::string& user_id = "u-1") {
        return R"({"user":{"id":")" + user_id +
               R"(","email":"dev@example.com","display_name":"Dev","avatar_url":null,"provider":"google"},"access_token":")" +
               access + R"(","refresh_token":)" + refresh + R"(,"provider":)" + provider + "}";
    }
};

TEST_F(SessionTest, NothingStoredGivesNoneSilently) {
    auto [session, out] = read_logged();
    EXPECT_FALSE(session);
    EXPECT_EQ(out, "");
    EXPECT_EQ(get_current_user(), ojson(nullptr));
}

TEST_F(SessionTest, OtherProvidersGiveNoSession) {
    struct Case {
        std::string provider;
        std::string shown;
    } cases[] = {{R"("jira")", "jira"}, {R"("Google")", "Google"}, {R"("google ")", "google "}, {R"("")", ""}};
    for (const auto& c : cases) {
        put("auth_session", record(c.provider, "at"));
        auto [session, out] = read_logged();
        EXPECT_FALSE(session) << c.provider;
        EXPECT_EQ(out, "[Sync] auth_session is " + c.shown + " (not Supabase), no user_session available\n");
    }
    // A record that does not read strictly is no sign-in at all: nothing to report.
    put("auth_session", record("null", "at"));
    EXPECT_EQ(read_logged(), std::make_pair(std::optional<UserSession>(), std::string()));
}

TEST_F(SessionTest, TeamBackendSignInGivesASessionThatIsStoredAtOnce) {
    for (const char* provider : {R"("google")", R"("manual")"}) {
        exec("DELETE FROM config");
        put("auth_session", record(provider, "at-1", R"("rt-1")"));
        auto [session, out] = read_logged();
        ASSERT_TRUE(session) << provider;
        EXPECT_EQ(*session, (UserSession{"u-1", std::nullopt, "at-1", "rt-1", "dev@example.com"}));
        EXPECT_EQ(out, "");
        EXPECT_EQ(parse_user_session(stored("user_session")), session);
        // Linking a tracker replaces the sign-in record; the session stays.
        put("auth_session", record(R"("jira")", "jira-token"));
        EXPECT_EQ(read_session(), session);
    }
}

TEST_F(SessionTest, RecordWithoutRefreshTokenGivesSessionThatCannotRenew) {
    put("auth_session", record(R"("google")", "at-1"));
    auto session = read_session();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->refresh_token);
    BackendEnv env;
    EXPECT_EQ(refresh_supabase_token(*session).error(), "No refresh token available in session");
    EXPECT_TRUE(env.backend.seen().empty());
}

TEST_F(SessionTest, StoredSessionSkipsOtherProviders) {
    const std::string text =
        R"({"user_id":"u-1","team_id":"t","access_token":"old","refresh_token":"r","email":"dev@example.com"})";
    put("user_session", text);
    put("auth_session", record(R"("linear")", "new"));
    auto [session, out] = read_logged();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->access_token, "old");
    EXPECT_EQ(out, "[Sync] Skipping auth_session merge (provider: linear)\n");
    EXPECT_EQ(stored("user_session"), text);

    put("auth_session", record(R"("")", "new"));
    EXPECT_EQ(read_logged().second, "[Sync] Skipping auth_session merge (provider: )\n");
    // A record that does not read strictly is no sign-in: no merge and no line.
    for (const std::string& unreadable : {std::string(R"({"access_token":"new"})"), record("null", "new")}) {
        put("auth_session", unreadable);
        EXPECT_EQ(read_logged(), std::make_pair(std::optional<UserSession>(*parse_user_session(text)), std::string()));
    }
}

TEST_F(SessionTest, NewerSignInIsTakenOverOnceAndNeverUndoesARefresh) {
    put("user_session",
        R"({"user_id":"u-1","team_id":"t","access_token":"at-0","refresh_token":"rt-0","email":"dev@example.com"})");
    put("auth_session", record(R"("google")", "at-1", R"("rt-1")"));

    auto [merged, out] = read_logged();
    EXPECT_EQ(out, "[Sync] Merging fresher Supabase tokens into user_session\n");
    EXPECT_EQ(merged, (UserSession{"u-1", "t", "at-1", "rt-1", "dev@example.com"}));
    EXPECT_EQ(parse_user_session(stored("user_session")), merged);
    EXPECT_EQ(stored(kTakenOverKey), token_fingerprint("at-1"));
    EXPECT_EQ(stored(kTakenOverKey).find("at-1"), std::string::npos);

    // A refresh replaced the tokens; the older sign-in's are not put back.
    put("user_session",
        R"({"user_id":"u-1","team_id":"t","access_token":"at-2","refresh_token":"rt-2","email":"dev@example.com"})");
    auto [after_refresh, quiet] = read_logged();
    EXPECT_EQ(after_refresh->access_token, "at-2");
    EXPECT_EQ(quiet, "");

    // A new sign-in reaches the session, keeping its refresh token when it has none.
    put("auth_session", record(R"("google")", "at-3"));
    auto newest = read_session();
    EXPECT_EQ(newest, (UserSession{"u-1", "t", "at-3", "rt-2", "dev@example.com"}));

    // Another person's sign-in never lends its tokens to this session.
    put("auth_session", record(R"("google")", "at-9", R"("rt-9")", "someone-else"));
    EXPECT_EQ(read_session()->access_token, "at-3");
}

TEST_F(SessionTest, RecordWithoutAccessTokenLeavesSessionAlone) {
    put("user_session", R"({"user_id":"u-1","access_token":"at-0","email":"dev@example.com"})");
    put("auth_session", R"({"provider":"google","user":{"id":"u-1"}})");
    auto [session, out] = read_logged();
    EXPECT_EQ(session->access_token, "at-0");
    EXPECT_EQ(out, "");
}

TEST_F(SessionTest, UnreadableStoredSessionCountsAsNone) {
    for (const char* text : {R"({"user_id":"u","access_token":"a"})", R"({"user_id":1,"access_token":"a","email":"e"})"}) {
        put("user_session", text);
        EXPECT_FALSE(read_session()) << text;
    }
    put("user_session", R"({"user_id":"u","access_token":"a","email":"e","x":1})");
    EXPECT_TRUE(read_session());
}

TEST_F(SessionTest, SaveThenCurrentUserGivesTheSameValues) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(save_user_session("u-1", std::nullopt, "at", std::nullopt, "dev@example.com"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Sync] User session saved for: dev@example.com\n");
    EXPECT_EQ(stored("user_session"),
              R"({"user_id":"u-1","team_id":null,"access_token":"at","refresh_token":null,"email":"dev@example.com"})");
    EXPECT_EQ(to_json_text(*get_current_user()), stored("user_session"));
}

TEST_F(SessionTest, ClearWithNothingStoredSucceeds) {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(clear_user_session());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Sync] User session cleared\n");
}

TEST_F(SessionTest, RefreshKeepsOldRefreshTokenWhenNoneComesBack) {
    BackendEnv env;
    env.backend.script("POST /auth/v1/token", Reply{200, R"({"access_token":"at-2","token_type":"bearer"})"});
    UserSession session{"u-1", "t-1", "at-1", "rt-1", "dev@example.com"};
    put("user_session", to_stored_text(session));
    auto renewed = refresh_supabase_token(session);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(*renewed, (UserSession{"u-1", "t-1", "at-2", "rt-1", "dev@example.com"}));
    EXPECT_EQ(parse_user_session(stored("user_session")), *renewed);

    auto sent = env.backend.seen("POST /auth/v1/token");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/auth/v1/token?grant_type=refresh_token");
    EXPECT_EQ(sent[0].body, R"({"refresh_token":"rt-1"})");
    EXPECT_EQ(sent[0].header("apikey"), "test-publishable-key");
    EXPECT_EQ(sent[0].header("Authorization"), "");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(SessionTest, RefreshFailures) {
    struct Case {
        Reply reply;
        std::string error;
        std::string printed;
    } cases[] = {
        {{400, R"({"error":"invalid_grant"})"},
         R"(Refresh failed (HTTP 400 Bad Request): {"error":"invalid_grant"})",
         "[Sync] Attempting token refresh\n[Sync] Refresh failed: {\"error\":\"invalid_grant\"}\n"},
        // A token service that echoes the request: neither token reaches the log or the error.
        {{400, R"({"error":"invalid_grant","got":{"refresh_token":"rt-1"},"auth":"Bearer at-1"})"},
         R"(Refresh failed (HTTP 400 Bad Request): {"error":"invalid_grant","got":{"refresh_token":"[redacted]"},"auth":"Bearer [redacted]"})",
         "[Sync] Attempting token refresh\n[Sync] Refresh failed: "
         R"({"error":"invalid_grant","got":{"refresh_token":"[redacted]"},"auth":"Bearer [redacted]"})"
         "\n"},
        {{200, R"({"token_type":"bearer"})"}, "Missing access_token in refresh response", "[Sync] Attempting token refresh\n"},
        {{200, "<html>"}, "error decoding response body", "[Sync] Attempting token refresh\n"},
    };
    const UserSession session{"u-1", std::nullopt, "at-1", "rt-1", "dev@example.com"};
    put("user_session", to_stored_text(session));
    for (const auto& c : cases) {
        BackendEnv env;
        env.backend.script("POST /auth/v1/token", c.reply);
        ::testing::internal::CaptureStdout();
        auto renewed = refresh_supabase_token(session);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        ASSERT_FALSE(renewed);
        EXPECT_EQ(renewed.error().rfind(c.error, 0), 0u) << renewed.error();
        EXPECT_EQ(stored("user_session"), to_stored_text(session));
    }
}

// What was stored while the renewal's request ran stays: the renewed tokens go only
// into the session of their own account, and nowhere when there is none.
TEST_F(SessionTest, RenewalStoresOnlyTheTokensOfItsOwnAccount) {
    const UserSession caller{"u-1", "t-1", "at-1", "rt-1", "dev@example.com"};
    struct Case {
        const char* what;
        std::optional<UserSession> stored_meanwhile;
        UserSession answered;
        std::optional<UserSession> stored_after;
    } cases[] = {
        {"a team picked meanwhile", UserSession{"u-1", "t-2", "at-1", "rt-1", "dev@example.com"},
         UserSession{"u-1", "t-2", "at-2", "rt-2", "dev@example.com"},
         UserSession{"u-1", "t-2", "at-2", "rt-2", "dev@example.com"}},
        {"signed out meanwhile", std::nullopt, UserSession{"u-1", "t-1", "at-2", "rt-2", "dev@example.com"},
         std::nullopt},
        {"another account signed in meanwhile", UserSession{"u-2", std::nullopt, "at-9", "rt-9", "b@example.com"},
         UserSession{"u-1", "t-1", "at-2", "rt-2", "dev@example.com"},
         UserSession{"u-2", std::nullopt, "at-9", "rt-9", "b@example.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BackendEnv env;
        env.backend.script("POST /auth/v1/token", Reply{200, R"({"access_token":"at-2","refresh_token":"rt-2"})"});
        exec("DELETE FROM config WHERE key = 'user_session'");
        if (c.stored_meanwhile) put("user_session", to_stored_text(*c.stored_meanwhile));
        ::testing::internal::CaptureStdout();
        auto renewed = refresh_supabase_token(caller);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(renewed) << renewed.error();
        EXPECT_EQ(*renewed, c.answered);
        if (c.stored_after) {
            EXPECT_EQ(stored("user_session"), to_stored_text(*c.stored_after));
        } else {
            EXPECT_FALSE(read_session());
        }
    }
}

TEST_F(SessionTest, RenewalAlreadyDoneByAnotherCallerIsReused) {
    BackendEnv env;
    const UserSession spent{"u-1", std::nullopt, "at-1", "rt-1", "dev@example.com"};
    const UserSession newer{"u-1", std::nullopt, "at-2", "rt-2", "dev@example.com"};
    put("user_session", to_stored_text(newer));
    auto reused = refresh_supabase_token(spent);
    ASSERT_TRUE(reused);
    EXPECT_EQ(*reused, newer);
    EXPECT_TRUE(env.backend.seen().empty());
}

// The sync clears a team it was refused for while a renewal on another thread stores
// new tokens: neither write loses the other (older tokens put back would leave a
// spent refresh token stored, and sync stopped until the next sign-in).
TEST_F(SessionTest, ClearingTheActiveTeamNeverUndoesARenewal) {
    put("user_session", to_stored_text(UserSession{"u-1", std::nullopt, "at-0", "rt-0", "dev@example.com"}));
    testing::ConcurrentRenewal renewal(db_path());
    ::testing::internal::CaptureStdout();
    for (int i = 0; (i < 300 || renewal.renewals() < 300) && i < 5000 && !renewal.lost(); ++i) {
        exec("UPDATE config SET value = json_set(value, '$.team_id', 't-1') WHERE key = 'user_session'");
        auto cleared = clear_active_team("t-1");
        ASSERT_TRUE(cleared) << cleared.error();
        EXPECT_TRUE(*cleared);
    }
    renewal.stop();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(renewal.error(), "");
    EXPECT_EQ(renewal.lost(), 0) << "a clearing of the team put back the tokens before renewal " << renewal.lost();
    EXPECT_EQ(stored("user_session"), to_stored_text(UserSession{"u-1", std::nullopt, renewal.last_access_token(),
                                                                 renewal.last_refresh_token(), "dev@example.com"}));
}

}  // namespace
}  // namespace qm::backend
