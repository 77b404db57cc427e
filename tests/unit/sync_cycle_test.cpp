// The sync cycle against a scripted backend and model: batches, totals, the summary,
// renewal on a refused token, and that no report is lost or sent twice.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "scripted_backend.hpp"
#include "store_fixture.hpp"
#include "core/time.hpp"
#include "backend/session.hpp"
#include "sync/sync.hpp"

namespace qm::sync {
namespace {

using backend::get_user_session;
using backend::save_user_session;
using testing::BackendEnv;
using testing::Reply;
using testing::ScopedEnv;
using testing::ScriptedBackend;

constexpr const char* kWorkSessions = "POST /rest/v1/work_sessions";

class CycleTest : public qm::testing::StoreTest {
protected:
    void SetUp() override { (void)agent::QuillmarkAgent::create(); }

    void sign_in(std::optional<std::string> team = std::nullopt, std::optional<std::string> refresh = "rt-1") {
        auto saved = save_user_session("u-1", team, "at-1", refresh, "dev@example.com");
        ASSERT_TRUE(saved) << saved.error();
    }
    void add_report(const std::string& description, const std::string& type,
                    const std::optional<std::string>& ticket = std::nullopt) {
        auto conn = connect();
        auto stmt = conn.prepare(
            "INSERT INTO reports (description, activity_type, jira_ticket_id, duration_seconds) VALUES (?, ?, ?, 30)");
        ASSERT_TRUE(stmt);
        ASSERT_EQ(stmt->bind(1, std::string_view(description)).bind(2, std::string_view(type)).bind(3, ticket).step(), db::Step::Done);
    }
    void add_reports(int count) {
        auto conn = connect();
        ASSERT_TRUE(conn.exec("BEGIN"));
        for (int i = 0; i < count; ++i) {
            auto stmt = conn.prepare("INSERT INTO reports (description, activity_type) VALUES (?, 'Coding')");
            ASSERT_EQ(stmt->bind(1, std::string_view("task " + std::to_string(i))).step(), db::Step::Done);
        }
        ASSERT_TRUE(conn.exec("COMMIT"));
    }
    size_t unsynced() { return rows("SELECT id FROM reports WHERE synced = 0").size(); }

    std::string cycle() {
        auto result = perform_sync(db_path());
        EXPECT_TRUE(result) << result.error();
        return result.value_or("");
    }
    std::pair<std::string, std::string> cycle_logged() {
        ::testing::internal::CaptureStdout();
        auto result = cycle();
        return {result, ::testing::internal::GetCapturedStdout()};
    }
    static json body_of(const testing::Seen& seen) { return json::parse(seen.body); }
    // The task lines of a summary request.
    static std::string tasks_of(const testing::Seen& chat) {
        std::string prompt = json::parse(chat.body)["messages"][0]["content"];
        auto begin = prompt.find("TASKS:\n    ") + 11;
        return prompt.substr(begin, prompt.find("\n    \n    INSTRUCTIONS") - begin);
    }
};

TEST_F(CycleTest, NobodySignedIn) {
    BackendEnv env;
    add_report("a", "Coding");
    auto [result, out] = cycle_logged();
    EXPECT_EQ(result, "Not logged in - sync disabled");
    EXPECT_EQ(out, "[CloudSync] No user session found. Sync disabled.\n");
    EXPECT_TRUE(env.backend.seen().empty());
    EXPECT_EQ(*force_sync_now(), "Sync Report:\n\nNot logged in - sync disabled");
}

TEST_F(CycleTest, NothingToSendSendsNothing) {
    BackendEnv env;
    sign_in();
    auto [result, out] = cycle_logged();
    EXPECT_EQ(result, "No new activity to report.");
    EXPECT_EQ(out, "[CloudSync] No new reports to sync.\n");
    EXPECT_TRUE(env.backend.seen().empty());
}

TEST_F(CycleTest, StoreThatCannotBeOpenedIsAnError) {
    auto result = perform_sync((home.path() / "missing" / "dev-agent.db").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "unable to open database file");
    ScopedEnv nowhere{"XDG_DATA_HOME", (home.path() / "none").string()};
    EXPECT_EQ(force_sync_now().error(), "Sync failed: unable to open database file");
}

TEST_F(CycleTest, WorkSessionCarriesTotalsSummaryAndTeam) {
    BackendEnv env;
    sign_in();
    add_report("wrote the parser", "Coding", "PROJ-1");
    add_report("wrote tests", "Coding");
    add_report("fixed a crash", "Debugging", "PROJ-1");
    add_report("blank ticket", "Coding", "");
    add_report("chose a task", "Planning", "General");

    auto [result, out] = cycle_logged();
    EXPECT_EQ(result, "Worked on the parser.");
    EXPECT_EQ(out,
              "[CloudSync] Summarizing 5 reports...\n"
              "[CloudSync] Upload success for user: dev@example.com\n"
              "[CloudSync] Processed 5 reports.\n");

    auto chats = env.backend.seen("POST /v1/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].body,
              R"({"max_tokens":500,"messages":[{"content":"You are an Activity Summarizer. Below is a list of tasks )"
              R"(performed by a developer.\n    \n    TASKS:\n    - [Coding] wrote the parser\n- [Coding] wrote tests\n)"
              R"(- [Debugging] fixed a crash\n- [Coding] blank ticket\n- [Planning] chose a task\n\n    \n    INSTRUCTIONS:\n)"
              R"(    - Write a short 1-paragraph summary of what was actually done.\n    - ONLY use the information )"
              R"(provided in the TASKS list.\n    - Do NOT invent or assume any other work.\n    - Be concise but )"
              R"(specific.\n    ","role":"user"}],"model":"Qwen3-VL-2B-Instruct","stream":false,"temperature":0.3})");

    auto uploads = env.backend.seen(kWorkSessions);
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads[0];
    EXPECT_EQ(upload.header("Authorization"), "Bearer at-1");
    EXPECT_EQ(upload.header("apikey"), "test-publishable-key");
    EXPECT_EQ(upload.header("Prefer"), "return=minimal");
    EXPECT_EQ(upload.header("Content-Type"), "application/json");
    {
        auto sent = nlohmann::ordered_json::parse(upload.body);
        std::vector<std::string> keys;
        for (auto& [key, value] : sent.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"category_breakdown", "created_at", "duration_seconds",
                                                  "jira_breakdown", "session_date", "summary", "team_id", "user_id"}));
    }
    json body = body_of(upload);
    EXPECT_EQ(body["category_breakdown"], json({{"Coding", 90}, {"Debugging", 30}, {"Planning", 30}}));
    EXPECT_EQ(body["jira_breakdown"], json({{"General", 30}, {"PROJ-1", 60}}));
    EXPECT_EQ(body["duration_seconds"], 150);
    EXPECT_EQ(body["summary"], "Worked on the parser.");
    EXPECT_EQ(body["team_id"], nullptr);
    EXPECT_EQ(body["user_id"], "u-1");
    EXPECT_EQ(body["session_date"], local_time_now("%Y-%m-%d"));
    EXPECT_TRUE(std::string(body["created_at"]).ends_with("+00:00"));
    EXPECT_EQ(unsynced(), 0u);
}

TEST_F(CycleTest, ActiveTeamTagsTheWorkSession) {
    BackendEnv env;
    sign_in("team-7");
    add_report("a", "Coding");
    cycle();
    EXPECT_EQ(body_of(env.backend.seen(kWorkSessions).at(0))["team_id"], "team-7");
}

TEST_F(CycleTest, FiftyOneRowsTakeTwoCycles) {
    BackendEnv env;
    sign_in();
    add_reports(51);
    cycle();
    EXPECT_EQ(unsynced(), 1u);
    EXPECT_EQ(body_of(env.backend.seen(kWorkSessions).at(0))["duration_seconds"], 1500);
    cycle();
    EXPECT_EQ(unsynced(), 0u);
    auto chats = env.backend.seen("POST /v1/chat/completions");
    EXPECT_EQ(tasks_of(chats.at(1)), "- [Coding] task 50\n");
}

TEST_F(CycleTest, SummaryFailuresStillUpload) {
    BackendEnv env;
    sign_in();
    Reply failures[] = {
        {500, "oops"},
        {200, ScriptedBackend::chat_body("")},
        {200, R"({"choices":[]})"},
        {200, R"({"choices":[{"message":{"content":7}}]})"},
        {200, "not json"},
    };
    for (const auto& reply : failures) {
        env.backend.script("POST /v1/chat/completions", reply);
        add_report("a", "Coding");
        EXPECT_EQ(cycle(), "Summary generation failed") << reply.body;
        EXPECT_EQ(unsynced(), 0u);
    }
    EXPECT_EQ(body_of(env.backend.seen(kWorkSessions).back())["summary"], "Summary generation failed");
}

TEST_F(CycleTest, ModelServerDownStillUploads) {
    BackendEnv env;
    ScopedEnv gone{"QUILLMARK_LLM_URL", std::string("http://127.0.0.1:1")};
    sign_in();
    add_report("a", "Coding");
    EXPECT_EQ(cycle(), "Summary generation failed");
    EXPECT_EQ(unsynced(), 0u);
}

TEST_F(CycleTest, RefusedTokenIsRenewedOnceAndUploadRepeated) {
    BackendEnv env;
    sign_in();
    add_report("a", "Coding");
    const std::string refusal = R"({"code":"PGRST301","message":"JWT expired"})";
    env.backend.script(kWorkSessions, Reply{401, refusal});
    env.backend.script("POST /auth/v1/token", Reply{200, R"({"access_token":"at-2","refresh_token":"rt-2"})"});

    auto [result, out] = cycle_logged();
    EXPECT_EQ(result, "Worked on the parser.");
    EXPECT_NE(out.find("[CloudSync] Auth error detected (HTTP 401 Unauthorized: " + refusal +
                       "), attempting JWT refresh...\n"),
              std::string::npos)
        << out;
    auto uploads = env.backend.seen(kWorkSessions);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[1].header("Authorization"), "Bearer at-2");
    EXPECT_EQ(unsynced(), 0u);
    auto conn = connect();
    EXPECT_EQ(get_user_session(conn)->refresh_token, "rt-2");
}

TEST_F(CycleTest, TokenErrorCodeInBodyAlsoRenews) {
    BackendEnv env;
    sign_in();
    add_report("a", "Coding");
    env.backend.script(kWorkSessions, Reply{400, R"({"code":"PGRST303","message":"JWT claim invalid"})"});
    env.backend.script("POST /auth/v1/token", Reply{200, R"({"access_token":"at-2"})"});
    cycle();
    EXPECT_EQ(env.backend.seen(kWorkSessions).size(), 2u);
    EXPECT_EQ(unsynced(), 0u);
}

TEST_F(CycleTest, RenewalWithoutRefreshTokenFails) {
    BackendEnv env;
    sign_in(std::nullopt, std::nullopt);
    add_report("a", "Coding");
    env.backend.script(kWorkSessions, Reply{401, "expired"});
    auto [result, out] = cycle_logged();
    EXPECT_NE(out.find("[CloudSync] Token refresh failed: No refresh token available in session\n"), std::string::npos);
    EXPECT_EQ(result, "(Cloud Upload Failed: HTTP 401 Unauthorized: expired)\n\nLOCAL SUMMARY:\nWorked on the parser.");
    EXPECT_EQ(unsynced(), 1u);
}

TEST_F(CycleTest, BatchKeyFollowsTheRows) {
    BackendEnv env;
    sign_in();
    add_report("a", "Coding");
    add_report("b", "Coding");
    env.backend.script(kWorkSessions, Reply{500, "down"});
    cycle();
    cycle();  // the same rows again
    add_report("c", "Coding");
    cycle();
    auto uploads = env.backend.seen(kWorkSessions);
    ASSERT_EQ(uploads.size(), 3u);
    const std::string key = uploads[0].header("X-Batch-Key");
    EXPECT_EQ(key.size(), 64u) << key;
    EXPECT_EQ(uploads[1].header("X-Batch-Key"), key);
    EXPECT_NE(uploads[2].header("X-Batch-Key"), key);
    EXPECT_EQ(unsynced(), 0u);
}

TEST_F(CycleTest, AnswerThatTheBatchIsAlreadyThere) {
    struct Case {
        Reply reply;
        bool accepted;
    } cases[] = {
        {{409, R"({"code":"23505","details":"Key (user_id, batch_key)=(u-1, k) already exists.","hint":null,)"
               R"("message":"duplicate key value violates unique constraint \"work_sessions_one_batch\""})"},
         true},
        {{409, R"({"code":"23503","details":null,"hint":null,"message":"violates foreign key constraint"})"}, false},
        {{400, R"({"code":"23505","message":"duplicate key"})"}, false},
        {{409, "23505"}, false},
    };
    for (const auto& c : cases) {
        BackendEnv env;
        sign_in();
        exec("UPDATE reports SET synced = 1");
        add_report("a", "Coding");
        env.backend.script(kWorkSessions, c.reply);
        auto [result, out] = cycle_logged();
        const bool said = out.find("[CloudSync] The backend already holds this work session (sent before); counted "
                                   "once\n[CloudSync] Upload success for user: dev@example.com\n") != std::string::npos;
        EXPECT_EQ(said, c.accepted) << c.reply.body << '\n'
                                    << out;
        EXPECT_EQ(result == "Worked on the parser.", c.accepted) << c.reply.body << '\n'
                                                                 << result;
        EXPECT_EQ(unsynced(), c.accepted ? 0u : 1u) << c.reply.body;
    }
}

// No answer (time-out, connection lost): the batch may be at the backend, so the
// same rows go again, before and without newer ones.
TEST_F(CycleTest, BatchWithoutAnAnswerGoesAgainUnchanged) {
    BackendEnv env;
    sign_in();
    add_report("a", "Coding");
    {
        ScopedEnv down{"VITE_SUPABASE_URL", std::string("http://127.0.0.1:1")};
        EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: error sending request", 0), 0u);
    }
    add_report("b", "Testing");
    EXPECT_EQ(cycle(), "Worked on the parser.");
    EXPECT_EQ(rows("SELECT description FROM reports WHERE synced = 0"), (std::vector<std::vector<std::string>>{{"b"}}));
    cycle();
    auto chats = env.backend.seen("POST /v1/chat/completions");
    EXPECT_EQ(tasks_of(chats.at(chats.size() - 2)), "- [Coding] a\n");
    EXPECT_EQ(tasks_of(chats.back()), "- [Testing] b\n");
    EXPECT_EQ(unsynced(), 0u);
}

TEST_F(CycleTest, FailedRefreshNeverLogsTheTokens) {
    BackendEnv env;
    const std::string access = "at-7c1e0d9b44", refresh = "rt-5f2a8e61c3";
    ASSERT_TRUE(save_user_session("u-1", std::nullopt, access, refresh, "dev@example.com"));
    add_report("a", "Coding");
    env.backend.script(kWorkSessions, Reply{401, R"({"message":"JWT expired","token":")" + access + R"("})"});
    env.backend.script("POST /auth/v1/token",
                       Reply{400, R"({"error":"invalid_grant","error_description":"Refresh Token Not Found: )" +
                                      refresh + R"(","request":{"refresh_token":")" + refresh + R"("}})"});
    auto [result, out] = cycle_logged();
    EXPECT_NE(out.find("[Sync] Refresh failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("[CloudSync] Token refresh failed: Refresh failed (HTTP 400 Bad Request): "), std::string::npos)
        << out;
    for (const auto& token : {access, refresh}) {
        EXPECT_EQ(out.find(token), std::string::npos) << out;
        EXPECT_EQ(result.find(token), std::string::npos) << result;
    }
    EXPECT_EQ(unsynced(), 1u);
}

TEST_F(CycleTest, RefusalThatOnlyMentionsATokenProblemIsNotRenewed) {
    BackendEnv env;
    sign_in();
    add_report("a", "Coding");
    for (const Reply& reply : {Reply{500, R"({"message":"upstream answered 401, PGRST301"})"},
                               Reply{400, R"({"code":"PGRST204","message":"no column '401' or 'PGRST3'"})"}}) {
        env.backend.script(kWorkSessions, reply);
        auto [result, out] = cycle_logged();
        EXPECT_EQ(out.find("attempting JWT refresh"), std::string::npos) << out;
        EXPECT_EQ(result.rfind("(Cloud Upload Failed: HTTP ", 0), 0u) << result;
    }
    EXPECT_TRUE(env.backend.seen("POST /auth/v1/token").empty());
    EXPECT_EQ(env.backend.seen(kWorkSessions).size(), 2u);
    EXPECT_EQ(unsynced(), 1u);
}

TEST_F(CycleTest, OtherRefusalKeepsRowsForTheNextCycle) {
    BackendEnv env;
    sign_in();
    add_report("first", "Coding");
    env.backend.script(kWorkSessions, Reply{400, R"({"code":"22P02","message":"invalid input syntax"})"});
    auto [result, out] = cycle_logged();
    EXPECT_EQ(result,
              "(Cloud Upload Failed: HTTP 400 Bad Request: {\"code\":\"22P02\",\"message\":\"invalid input syntax\"})"
              "\n\nLOCAL SUMMARY:\nWorked on the parser.");
    EXPECT_NE(out.find("[CloudSync] Upload failed: HTTP 400 Bad Request: "), std::string::npos) << out;
    EXPECT_TRUE(env.backend.seen("POST /auth/v1/token").empty());
    EXPECT_EQ(unsynced(), 1u);

    // Refused: nothing of it is at the backend, so the rows go with newer ones.
    add_report("second", "Testing");
    cycle();
    EXPECT_EQ(tasks_of(env.backend.seen("POST /v1/chat/completions").at(1)), "- [Coding] first\n- [Testing] second\n");
    EXPECT_EQ(unsynced(), 0u);
}

// Answers that do not say the backend left the work session out (a gateway's 5xx can
// come after the row was committed): the batch goes again unchanged, before and
// without newer reports, until an answer settles it. Only a refusal (a 4xx other
// than 408, 409 and 429) frees its rows for a new batch.
TEST_F(CycleTest, OnlyARefusalFreesTheRowsOfABatch) {
    struct Case {
        Reply reply;
        bool refused;
    } cases[] = {
        {{500, R"({"message":"internal"})"}, false},
        {{502, R"({"message":"An invalid response was received from the upstream server"})"}, false},
        {{503, "", "text/plain"}, false},
        {{504, "upstream request timeout", "text/plain"}, false},
        {{408, "", "text/plain"}, false},
        {{429, R"({"message":"Too many requests"})"}, false},
        {{409, "23505", "text/plain"}, false},  // a conflict that does not say which
        {{409, R"({"code":"23503","message":"violates foreign key constraint"})"}, false},
        {{400, R"({"code":"PGRST204","message":"Could not find the 'x' column"})"}, true},
        {{403, R"({"code":"42501","message":"permission denied for table work_sessions"})"}, true},
        {{404, R"({"code":"PGRST205","message":"Could not find the table"})"}, true},
        {{422, R"({"message":"unprocessable"})"}, true},
    };
    BackendEnv env;
    sign_in();
    for (const auto& c : cases) {
        const std::string label = std::to_string(c.reply.status) + " " + c.reply.body;
        env.backend.clear();
        add_report("first", "Coding");
        env.backend.script(kWorkSessions, c.reply);
        EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: HTTP " + std::to_string(c.reply.status), 0), 0u) << label;
        add_report("second", "Testing");
        cycle();
        auto uploads = env.backend.seen(kWorkSessions);
        auto chats = env.backend.seen("POST /v1/chat/completions");
        ASSERT_EQ(uploads.size(), 2u) << label;
        if (c.refused) {
            EXPECT_EQ(tasks_of(chats.at(1)), "- [Coding] first\n- [Testing] second\n") << label;
            EXPECT_NE(uploads[1].header("X-Batch-Key"), uploads[0].header("X-Batch-Key")) << label;
            EXPECT_EQ(unsynced(), 0u) << label;
        } else {
            EXPECT_EQ(tasks_of(chats.at(1)), "- [Coding] first\n") << label;
            EXPECT_EQ(uploads[1].header("X-Batch-Key"), uploads[0].header("X-Batch-Key")) << label;
            EXPECT_EQ(rows("SELECT description FROM reports WHERE synced = 0"),
                      (std::vector<std::vector<std::string>>{{"second"}}))
                << label;
        }
        while (cycle() != "No new activity to report.") {
        }
    }
}

// A batch sent before and refused now for its token says nothing about whether the
// earlier send arrived: it stays, to go again once the account signs in anew.
TEST_F(CycleTest, RefusedTokenNeverFreesABatchThatMayBeThere) {
    BackendEnv env;
    sign_in(std::nullopt, std::nullopt);
    add_report("first", "Coding");
    env.backend.script(kWorkSessions, Reply{504, "upstream request timeout", "text/plain"});
    cycle();
    env.backend.script(kWorkSessions, Reply{401, R"({"code":"PGRST301","message":"JWT expired"})"});
    EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: HTTP 401 Unauthorized", 0), 0u);
    add_report("second", "Testing");
    sign_in();
    cycle();
    auto uploads = env.backend.seen(kWorkSessions);
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[2].header("X-Batch-Key"), uploads[0].header("X-Batch-Key"));
    EXPECT_EQ(tasks_of(env.backend.seen("POST /v1/chat/completions").back()), "- [Coding] first\n");
    EXPECT_EQ(rows("SELECT description FROM reports WHERE synced = 0"), (std::vector<std::vector<std::string>>{{"second"}}));
}

// A pending record whose rows are gone, already synced or unreadable is dropped; the
// new batch is recorded all the same before it leaves, so when it gets no answer it
// goes again unchanged.
TEST_F(CycleTest, NewBatchIsRecordedAfterAStaleRecordIsDropped) {
    BackendEnv env;
    sign_in();
    add_report("synced before", "Coding");
    exec("UPDATE reports SET synced = 1");
    exec("INSERT INTO reports (description, activity_type) VALUES (NULL, 'Coding')");
    const std::string synced = rows("SELECT id FROM reports WHERE synced = 1")[0][0];
    const std::string unreadable = rows("SELECT id FROM reports WHERE description IS NULL")[0][0];
    for (const std::string& stale : {std::string("[987654]"), "[" + synced + "]", "[" + unreadable + "]"}) {
        env.backend.clear();
        exec("INSERT OR REPLACE INTO config (key, value) VALUES ('sync_pending_batch', '" + stale + "')");
        add_report("first", "Coding");
        {
            ScopedEnv down{"VITE_SUPABASE_URL", std::string("http://127.0.0.1:1")};
            EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: error sending request", 0), 0u) << stale;
        }
        add_report("second", "Testing");
        cycle();
        auto chats = env.backend.seen("POST /v1/chat/completions");
        ASSERT_EQ(chats.size(), 2u) << stale;
        EXPECT_EQ(tasks_of(chats[0]), "- [Coding] first\n") << stale;
        EXPECT_EQ(tasks_of(chats[1]), "- [Coding] first\n") << stale;
        EXPECT_EQ(rows("SELECT description FROM reports WHERE synced = 0 AND description IS NOT NULL"),
                  (std::vector<std::vector<std::string>>{{"second"}}))
            << stale;
        while (cycle() != "No new activity to report.") {
        }
    }
}

// A batch that may be at the backend belongs to the account it was sent for: under
// another account its rows wait, neither sent as that batch nor in a new one, and
// they go, unchanged, once that account is back.
TEST_F(CycleTest, PendingBatchWaitsForItsOwnAccount) {
    BackendEnv env;
    sign_in();
    add_report("a1", "Coding");
    add_report("a2", "Coding");
    env.backend.script(kWorkSessions, Reply{504, "upstream request timeout", "text/plain"});
    cycle();

    exec("DELETE FROM config WHERE key IN ('auth_session', 'user_session')");  // signed out
    ASSERT_TRUE(save_user_session("u-2", std::nullopt, "at-b", "rt-b", "bea@example.com"));
    add_report("b1", "Testing");
    EXPECT_EQ(cycle(), "Worked on the parser.");
    EXPECT_EQ(cycle(), "No new activity to report.");
    auto uploads = env.backend.seen(kWorkSessions);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(body_of(uploads[1])["user_id"], "u-2");
    EXPECT_EQ(tasks_of(env.backend.seen("POST /v1/chat/completions").back()), "- [Testing] b1\n");
    EXPECT_EQ(rows("SELECT description FROM reports WHERE synced = 0"),
              (std::vector<std::vector<std::string>>{{"a1"}, {"a2"}}));

    sign_in();
    add_report("a3", "Coding");
    EXPECT_EQ(cycle(), "Worked on the parser.");
    uploads = env.backend.seen(kWorkSessions);
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(body_of(uploads[2])["user_id"], "u-1");
    EXPECT_EQ(uploads[2].header("X-Batch-Key"), uploads[0].header("X-Batch-Key"));
    EXPECT_EQ(tasks_of(env.backend.seen("POST /v1/chat/completions").back()), "- [Coding] a1\n- [Coding] a2\n");
    EXPECT_EQ(rows("SELECT description FROM reports WHERE synced = 0"), (std::vector<std::vector<std::string>>{{"a3"}}));
}

// An unreadable entry of the pending record beside another account's batch: this
// account's cycle leaves that batch and its rows alone, and the entry alone is lost.
TEST_F(CycleTest, AnUnreadableEntryOfThePendingRecordLeavesTheOtherAccountsBatch) {
    BackendEnv env;
    add_report("b1", "Testing");
    add_report("b2", "Testing");
    add_report("a1", "Coding");
    exec(R"(INSERT OR REPLACE INTO config (key, value) VALUES ('sync_pending_batch',)"
         R"( '[{"user_id":"u-2","ids":[1,2]},{"user_id":"u-1","ids":"oops"}]'))");
    sign_in();
    auto [answer, logged] = cycle_logged();
    EXPECT_EQ(answer, "Worked on the parser.");
    const std::string line = "Dropped 1 unreadable entry of the pending batch record";
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_EQ(logged.find(line), logged.rfind(line)) << logged;
    auto uploads = env.backend.seen(kWorkSessions);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(tasks_of(env.backend.seen("POST /v1/chat/completions").back()), "- [Coding] a1\n");
    EXPECT_EQ(rows("SELECT description FROM reports WHERE synced = 0"),
              (std::vector<std::vector<std::string>>{{"b1"}, {"b2"}}));
    EXPECT_EQ(rows("SELECT value FROM config WHERE key = 'sync_pending_batch'"),
              (std::vector<std::vector<std::string>>{{R"([{"user_id":"u-2","ids":[1,2]}])"}}));

    // Its own account sends that batch, as it was.
    exec("DELETE FROM config WHERE key IN ('auth_session', 'user_session')");
    ASSERT_TRUE(save_user_session("u-2", std::nullopt, "at-b", "rt-b", "bea@example.com"));
    EXPECT_EQ(cycle(), "Worked on the parser.");
    EXPECT_EQ(tasks_of(env.backend.seen("POST /v1/chat/completions").back()), "- [Testing] b1\n- [Testing] b2\n");
    EXPECT_EQ(unsynced(), 0u);
}

TEST_F(CycleTest, BackendDownKeepsRows) {
    ScopedEnv url{"VITE_SUPABASE_URL", std::string("http://127.0.0.1:1")};
    ScopedEnv llm{"QUILLMARK_LLM_URL", std::string("http://127.0.0.1:1")};
    sign_in();
    add_report("a", "Coding");
    EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: error sending request for url (http://127.0.0.1:1/rest/v1/work_sessions)", 0), 0u);
    EXPECT_EQ(unsynced(), 1u);
}

TEST_F(CycleTest, UnreadableRowsNeverHoldBackLaterReports) {
    BackendEnv env;
    sign_in();
    std::string unreadable = "INSERT INTO reports (description, activity_type) VALUES (NULL, 'Coding');";
    for (int i = 0; i < 60; ++i) {
        unreadable +=
            "INSERT INTO reports (description, activity_type) VALUES (x'ff00', 'Coding');"
            "INSERT INTO reports (description, activity_type) VALUES (CAST(x'c328' AS TEXT), 'Coding');"
            "INSERT INTO reports (description, activity_type) VALUES ('no type', NULL);"
            "INSERT INTO reports (description, activity_type, duration_seconds) VALUES ('big', 'Coding', 3000000000);"
            "INSERT INTO reports (description, activity_type, duration_seconds) VALUES ('half', 'Coding', 1.5);"
            "INSERT INTO reports (description, activity_type, jira_ticket_id) VALUES ('t', 'Coding', x'01');";
    }
    exec(unreadable);
    add_report("readable", "Coding");
    EXPECT_EQ(cycle(), "Worked on the parser.");
    EXPECT_EQ(tasks_of(env.backend.seen("POST /v1/chat/completions").at(0)), "- [Coding] readable\n");
    EXPECT_EQ(rows("SELECT description FROM reports WHERE synced = 1"), (std::vector<std::vector<std::string>>{{"readable"}}));
}

TEST_F(CycleTest, ReportSavedDuringTheCycleIsNotMarked) {
    BackendEnv env;
    sign_in();
    add_report("before", "Coding");
    Reply accept{201, ""};
    accept.before = [this] { add_report("during", "Coding"); };
    env.backend.script(kWorkSessions, accept);
    cycle();
    EXPECT_EQ(rows("SELECT description FROM reports WHERE synced = 0"), (std::vector<std::vector<std::string>>{{"during"}}));
}

TEST_F(CycleTest, OverlappingCyclesNeverSendARowTwice) {
    BackendEnv env;
    sign_in();
    add_reports(30);
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Reply slow{201, ""};
    slow.before = [&entered, released] {
        entered.set_value();
        released.wait();
    };
    env.backend.script(kWorkSessions, slow);
    auto first = std::async(std::launch::async, [this] { return perform_sync(db_path()); });
    entered.get_future().wait();
    auto second = std::async(std::launch::async, [this] { return perform_sync(db_path()); });
    auto forced = std::async(std::launch::async, [] { return force_sync_now(); });
    release.set_value();
    first.get();
    second.get();
    EXPECT_EQ(*forced.get(), "Sync Report:\n\nNo new activity to report.");
    EXPECT_EQ(env.backend.seen(kWorkSessions).size(), 1u);
    EXPECT_EQ(unsynced(), 0u);
}

TEST_F(CycleTest, MarkingWaitsOutAStoreLockedLongerThanTheBusyTimeOut) {
    BackendEnv env;
    sign_in();
    add_reports(3);
    std::thread holder;
    std::promise<void> locked;
    Reply accept{201, ""};
    accept.before = [&] {
        holder = std::thread([this, &locked] {
            auto conn = connect();
            (void)conn.exec("BEGIN EXCLUSIVE");
            locked.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(store::kBusyTimeoutMs + 2000));
            (void)conn.exec("COMMIT");
        });
        locked.get_future().wait();
    };
    env.backend.script(kWorkSessions, accept);
    EXPECT_EQ(cycle(), "Worked on the parser.");
    holder.join();
    EXPECT_EQ(unsynced(), 0u);
    EXPECT_EQ(cycle(), "No new activity to report.");
    EXPECT_EQ(env.backend.seen(kWorkSessions).size(), 1u);
}

TEST_F(CycleTest, TenThousandRowsDrainInBatchesOfFifty) {
    BackendEnv env;
    sign_in();
    add_reports(10000);
    std::set<std::string> sent;
    int cycles = 0;
    while (cycle() != "No new activity to report.") ++cycles;
    EXPECT_EQ(cycles, 200);
    for (const auto& chat : env.backend.seen("POST /v1/chat/completions")) {
        std::string tasks = tasks_of(chat);
        size_t lines = 0;
        for (size_t at = 0; (at = tasks.find("\n", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 50u);
        for (size_t begin = 0, end; (end = tasks.find('\n', begin)) != std::string::npos; begin = end + 1)
            EXPECT_TRUE(sent.insert(tasks.substr(begin, end - begin)).second) << "sent twice";
    }
    EXPECT_EQ(sent.size(), 10000u);
    EXPECT_EQ(unsynced(), 0u);
}

class UploadReportTest : public CycleTest {};

TEST_F(UploadReportTest, NeedsASession) {
    BackendEnv env;
    EXPECT_EQ(upload_activity_report("a", "Coding", std::nullopt, 30).error(), "Not logged in");
    EXPECT_TRUE(env.backend.seen().empty());
}

TEST_F(UploadReportTest, SendsOneReportAndLeavesTheStoreAlone) {
    BackendEnv env;
    sign_in("team-1");
    add_report("kept", "Coding");
    ASSERT_TRUE(upload_activity_report("wrote docs", "Documentation", std::nullopt, 45));
    auto sent = env.backend.seen("POST /rest/v1/activity_reports");
    ASSERT_EQ(sent.size(), 1u);
    auto body = nlohmann::ordered_json::parse(sent[0].body);
    std::vector<std::string> keys;
    for (auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"captured_at", "category", "description", "duration_seconds",
                                              "jira_ticket_id", "team_id", "user_id"}));
    EXPECT_EQ(body["jira_ticket_id"], nullptr);
    EXPECT_EQ(body["duration_seconds"], 45);
    EXPECT_EQ(body["team_id"], "team-1");
    EXPECT_EQ(sent[0].header("Prefer"), "return=minimal");
    EXPECT_EQ(unsynced(), 1u);

    env.backend.script("POST /rest/v1/activity_reports", Reply{401, "expired"});
    EXPECT_EQ(upload_activity_report("a", "Coding", "PROJ-1", 30).error(),
              "HTTP status client error (401 Unauthorized) for url (" + env.backend.url() + "/rest/v1/activity_reports)");
    EXPECT_TRUE(env.backend.seen("POST /auth/v1/token").empty());
}

}  // namespace
}  // namespace qm::sync
