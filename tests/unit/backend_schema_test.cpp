// The team backend's schema on a real PostgreSQL server, started by the test on a
// private socket: every write and check the agent relies on, under each user's
// identity the way the backend's REST layer runs a request; and the agent's uploads,
// made against the fake backend through lost answers and a change of account,
// replayed into it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "agent/agent.hpp"
#include "auth/session.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/fake_services.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    bool ok = false;
    std::string output;
};

Outcome shell(const std::string& command) {
    Outcome out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.output.append(buffer.data(), n);
    out.ok = pclose(pipe) == 0;
    return out;
}

std::string pg_bin() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored))
        if (fs::exists(entry.path() / "bin/initdb")) return (entry.path() / "bin").string();
    return "";
}

// People of the tests: a team owner, the invitee and a stranger.
struct Person {
    const char* id;
    const char* email;
};
constexpr Person kOwner{"a0000000-0000-4000-8000-000000000001", "owner@example.com"};
constexpr Person kInvitee{"b0000000-0000-4000-8000-000000000002", "Dev.B@Example.com"};
constexpr Person kStranger{"c0000000-0000-4000-8000-000000000003", "stranger@example.com"};
constexpr const char* kTeam = "10000000-0000-4000-8000-00000000000a";

class BackendSchema : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bin_ = pg_bin();
        if (bin_.empty()) return;
        dir_ = new qm::testing::TempDir();
        const std::string d = dir_->str();
        auto step = [](const std::string& command) {
            auto result = shell(command);
            if (!result.ok) ADD_FAILURE() << command << '\n'
                                          << result.output;
            return result.ok;
        };
        // PostgreSQL refuses to run as root: root runs it as the postgres account, any
        // other user as itself.
        started_ = (geteuid() != 0 || step("chown postgres: " + d)) &&
                   step(as_server() + bin_ + "/initdb -D " + d + "/data -A trust -U postgres") &&
                   step(as_server() + bin_ + "/pg_ctl -D " + d + "/data -o \"-k " + d +
                        " -c listen_addresses='' -c fsync=off\" -l " + d + "/log -w start") &&
                   step(psql("postgres", "-c 'CREATE DATABASE schema_template'"));
        if (!started_) return;
        std::string files = " -f " QM_SOURCE_DIR "/backend/test/supabase_roles.sql";
        std::vector<fs::path> migrations;
        for (const auto& entry : fs::directory_iterator(QM_SOURCE_DIR "/backend/migrations"))
            migrations.push_back(entry.path());
        std::sort(migrations.begin(), migrations.end());
        for (const auto& path : migrations) files += " -f " + path.string();
        started_ = step(psql("schema_template", files));
    }
    static void TearDownTestSuite() {
        if (dir_) {
            shell(as_server() + bin_ + "/pg_ctl -D " + dir_->str() + "/data -m immediate stop");
            delete dir_;
            dir_ = nullptr;
        }
    }
    static std::string as_server() { return geteuid() == 0 ? "runuser -u postgres -- " : ""; }
    static std::string psql(const std::string& db, const std::string& what) {
        return "psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + dir_->str() + " -U postgres -d " + db + " " + what;
    }

    void SetUp() override {
        if (bin_.empty()) GTEST_SKIP() << "needs PostgreSQL (Debian's postgresql package)";
        ASSERT_TRUE(started_);
        db_ = "t_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        for (auto& c : db_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ASSERT_TRUE(shell(psql("postgres", "-c 'CREATE DATABASE " + db_ + " TEMPLATE schema_template'")).ok);
        // A team of the owner's, with an invitation for the invitee.
        expect_ok(kOwner, std::string("insert into teams (id, name) values ('") + kTeam + "', 'Core')");
        expect_ok(kOwner, invite("invite-for-b-0001", "dev.b@example.com"));
    }
    void TearDown() override {
        if (!db_.empty()) shell(psql("postgres", "-c 'DROP DATABASE " + db_ + "'"));
    }

    static std::string invite(const std::string& token, const std::string& email,
                              const std::string& expires = "now() + interval '1 day'") {
        return "insert into invitations (token, team_id, email, expires_at) values ('" + token + "', '" + kTeam +
               "', '" + email + "', " + expires + ")";
    }
    static std::string join(const Person& who) {
        return std::string("insert into team_members (joined_at, role, team_id, user_id) values (now(), 'member', '") +
               kTeam + "', '" + who.id + "')";
    }

    // One request under a user's identity, as the REST layer runs it, with the
    // request's headers as JSON (lower-case names) when given.
    Outcome as(const Person& who, const std::string& sql, const std::string& headers = "") {
        const fs::path file = dir_->path() / (db_ + ".sql");
        std::ofstream out(file);
        out << "BEGIN;\nSET LOCAL ROLE authenticated;\n"
            << "SET LOCAL request.jwt.claims = '{\"sub\":\"" << who.id << "\",\"email\":\"" << who.email
            << "\",\"role\":\"authenticated\"}';\n";
        if (!headers.empty()) out << "SET LOCAL request.headers = '" << headers << "';\n";
        out << sql << ";\nCOMMIT;\n";
        out.close();
        return shell(psql(db_, "-f " + file.string()));
    }
    Outcome admin(const std::string& sql) { return shell(psql(db_, "-c \"" + sql + "\"")); }
    void expect_ok(const Person& who, const std::string& sql) {
        auto result = as(who, sql);
        EXPECT_TRUE(result.ok) << sql << '\n'
                               << result.output;
    }
    void expect_refused(const Person& who, const std::string& sql, const std::string& why) {
        auto result = as(who, sql);
        EXPECT_FALSE(result.ok) << sql << '\n'
                                << result.output;
        EXPECT_NE(result.output.find(why), std::string::npos) << sql << '\n'
                                                              << result.output;
    }
    std::string query(const Person& who, const std::string& sql) {
        auto result = as(who, sql);
        EXPECT_TRUE(result.ok) << result.output;
        return result.output;
    }

    static std::string bin_;
    static qm::testing::TempDir* dir_;
    static bool started_;
    std::string db_;
};
std::string BackendSchema::bin_;
qm::testing::TempDir* BackendSchema::dir_ = nullptr;
bool BackendSchema::started_ = false;

std::string work_session(const Person& who, const std::string& team = "null") {
    return std::string("insert into work_sessions (category_breakdown, created_at, duration_seconds, jira_breakdown, "
                       "session_date, summary, team_id, user_id) values ('{\"Coding\": 60}', now(), 60, '{}', "
                       "current_date, 'Wrote code', ") +
           team + ", '" + who.id + "')";
}

TEST_F(BackendSchema, UsersWriteOnlyTheirOwnUploads) {
    const std::string team = std::string("'") + kTeam + "'";
    struct Case {
        const Person* who;
        std::string sql;
        bool allowed;
    } cases[] = {
        {&kInvitee, work_session(kInvitee), true},
        {&kInvitee, work_session(kOwner), false},
        {&kInvitee, work_session(kInvitee, team), false},  // not a member yet
        {&kOwner, work_session(kOwner, team), true},
        {&kInvitee,
         std::string("insert into activity_reports (captured_at, category, description, duration_seconds, "
                     "jira_ticket_id, team_id, user_id) values (now(), 'Coding', 'x', 30, null, null, '") +
             kInvitee.id + "')",
         true},
        {&kStranger,
         std::string("insert into activity_reports (category, description, duration_seconds, user_id) values "
                     "('Coding', 'x', 30, '") +
             kInvitee.id + "')",
         false},
    };
    for (const auto& c : cases) {
        if (c.allowed) expect_ok(*c.who, c.sql);
        else expect_refused(*c.who, c.sql, "row-level security");
    }
    EXPECT_EQ(query(kInvitee, "select count(*) from work_sessions"), "1\n");
    EXPECT_EQ(query(kOwner, "select count(*) from work_sessions"), "1\n");
    EXPECT_EQ(query(kStranger, "select count(*) from work_sessions"), "0\n");
}

TEST_F(BackendSchema, RepeatedBatchIsRecognised) {
    const std::string team = std::string("'") + kTeam + "'";
    const std::string key_a = R"({"x-batch-key": "batch-a", "prefer": "return=minimal"})";
    const std::string key_b = R"({"x-batch-key": "batch-b"})";
    expect_ok(kInvitee, join(kInvitee));
    struct Case {
        const Person* who;
        std::string sql;
        std::string headers;
        bool allowed;
    } cases[] = {
        {&kInvitee, work_session(kInvitee), key_a, true},
        {&kInvitee, work_session(kInvitee), key_a, false},        // the same batch again
        {&kInvitee, work_session(kInvitee, team), key_a, false},  // whatever its team
        {&kInvitee, work_session(kInvitee), key_b, true},
        {&kOwner, work_session(kOwner), key_a, true},   // another user's batch of the same key
        {&kInvitee, work_session(kInvitee), "", true},  // without a key, never a repeat
        {&kInvitee, work_session(kInvitee), "", true},
    };
    for (const auto& c : cases) {
        auto result = as(*c.who, c.sql, c.headers);
        EXPECT_EQ(result.ok, c.allowed) << c.sql << ' ' << c.headers << '\n'
                                        << result.output;
        if (c.allowed) continue;
        EXPECT_NE(result.output.find("duplicate key value violates unique constraint \"work_sessions_one_batch\""),
                  std::string::npos)
            << result.output;
    }
    EXPECT_EQ(query(kInvitee, "select coalesce(batch_key, '-') from work_sessions where user_id = auth.uid() order by "
                              "batch_key nulls last"),
              "batch-a\nbatch-b\n-\n-\n");
    // Row-level security comes first: a team the user left is refused as such, even
    // for a batch already stored.
    expect_ok(kInvitee, std::string("delete from team_members where user_id = '") + kInvitee.id + "'");
    auto left = as(kInvitee, work_session(kInvitee, team), key_a);
    EXPECT_FALSE(left.ok);
    EXPECT_NE(left.output.find("row-level security"), std::string::npos) << left.output;
}

TEST_F(BackendSchema, InvitationIsRedeemedOnceByItsAddresseeOnly) {
    // Only the addressee (and the team's admins) can even see it.
    EXPECT_EQ(query(kInvitee, "select team_id, used_at from invitations where token = 'invite-for-b-0001'"),
              std::string(kTeam) + "|\n");
    EXPECT_EQ(query(kStranger, "select count(*) from invitations"), "0\n");
    expect_refused(kStranger, join(kStranger), "no valid invitation");

    expect_ok(kInvitee, join(kInvitee));
    EXPECT_EQ(query(kInvitee, "select used_at is not null, used_by from invitations"),
              std::string("t|") + kInvitee.id + "\n");
    EXPECT_EQ(query(kOwner, "select used_by from invitations"), std::string(kInvitee.id) + "\n");
    EXPECT_EQ(query(kInvitee, "select role, invited_by from team_members"), std::string("member|") + kOwner.id + "\n");

    // Joining again is the duplicate the agent recognises, and uses nothing.
    expect_ok(kOwner, invite("invite-for-b-0002", "dev.b@example.com"));
    expect_refused(kInvitee, join(kInvitee), "unique_team_user");
    EXPECT_EQ(query(kOwner, "select count(*) from invitations where used_at is null"), "1\n");

    // Removed and back: the spent invitation does not let them in again, the open one does.
    expect_ok(kInvitee, std::string("delete from team_members where user_id = '") + kInvitee.id + "'");
    expect_ok(kInvitee, join(kInvitee));
    expect_ok(kInvitee, std::string("delete from team_members where user_id = '") + kInvitee.id + "'");
    expect_refused(kInvitee, join(kInvitee), "no valid invitation");

    // The invitee's own marking never reopens a used invitation.
    expect_ok(kOwner, invite("invite-for-b-0003", "dev.b@example.com"));
    expect_ok(kInvitee, join(kInvitee));
    expect_ok(kInvitee, "update invitations set used_at = null where token = 'invite-for-b-0003'");
    expect_refused(kInvitee, "update invitations set team_id = null", "permission denied");
    EXPECT_EQ(query(kOwner, "select count(*) from invitations where used_at is null"), "0\n");
}

TEST_F(BackendSchema, InvitationMustBeValid) {
    admin("update invitations set expires_at = now() - interval '1 minute'");
    expect_refused(kInvitee, join(kInvitee), "no valid invitation");
    // Made out to someone else.
    expect_ok(kOwner, invite("invite-for-c-0001", "stranger@example.com"));
    expect_refused(kInvitee, join(kInvitee), "no valid invitation");
    // Only a team's admins invite, and only in their own name.
    expect_refused(kStranger, invite("self-invite-0001", kStranger.email), "row-level security");
    expect_refused(kInvitee, "insert into team_members (team_id, user_id, role) values ('" + std::string(kTeam) + "', '" + kInvitee.id + "', 'owner')",
                   "row-level security");
}

TEST_F(BackendSchema, MembersSeeTheirTeams) {
    expect_ok(kInvitee, join(kInvitee));
    EXPECT_EQ(query(kInvitee, std::string("select team_id, role from team_members where user_id = '") + kInvitee.id +
                                  "'"),
              std::string(kTeam) + "|member\n");
    EXPECT_EQ(query(kInvitee, "select count(*) from team_members"), "1\n");
    EXPECT_EQ(query(kOwner, "select count(*) from team_members"), "2\n");
    EXPECT_EQ(query(kStranger, "select count(*) from teams"), "0\n");
    expect_ok(kInvitee, work_session(kInvitee, std::string("'") + kTeam + "'"));
    EXPECT_EQ(query(kOwner, "select count(*) from work_sessions"), "1\n");
}

TEST_F(BackendSchema, ProfileUpsertNeverChangesARole) {
    const std::string upsert = std::string(
                                   "insert into profiles (avatar_url, display_name, id, role) values (null, 'Dev B', '") +
                               kInvitee.id +
                               "', 'worker') on conflict (id) do update set avatar_url = excluded.avatar_url, "
                               "display_name = excluded.display_name, id = excluded.id, role = excluded.role";
    expect_ok(kInvitee, upsert);
    admin(std::string("update profiles set role = 'manager' where id = '") + kInvitee.id + "'");
    expect_ok(kInvitee, upsert);
    expect_ok(kInvitee, "update profiles set role = 'admin'");
    EXPECT_EQ(query(kInvitee, "select display_name, role from profiles"), "Dev B|manager\n");
    // A new profile starts as a worker, and only one's own.
    expect_refused(kStranger,
                   std::string("insert into profiles (display_name, id, role) values ('S', '") + kStranger.id +
                       "', 'admin')",
                   "row-level security");
    expect_refused(kStranger,
                   std::string("insert into profiles (display_name, id, role) values ('S', '") + kOwner.id +
                       "', 'worker')",
                   "row-level security");
}

// The agent against the fake backend, then every work session it sent replayed into
// PostgreSQL in the order the fake received them: each under the identity of its
// access token, with its headers as the REST layer hands them to the transaction.
// Each report carries a ticket of its own ("R-1", ...), so a work session's ticket
// breakdown names the reports it counts.
class SyncReplay : public BackendSchema {
protected:
    void SetUp() override {
        BackendSchema::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const Person* who : {&kOwner, &kInvitee}) services_.state().add_user({who->id, who->email, "Dev", std::nullopt, std::nullopt});
        services_.start();
        for (const auto& [name, value] : services_.environment())
            env_.push_back(std::make_unique<qm::testing::ScopedEnv>(name.c_str(), value));
        env_.push_back(std::make_unique<qm::testing::ScopedEnv>("QUILLMARK_LLM_URL", model_.base_url()));
        model_.set_default_reply(qm::fakes::ModelReply::content("Worked on the reports."));
        db_path_ = qm::agent::QuillmarkAgent::create().db_path;
    }

    void log_in(const Person& who) {
        auto tokens = services_.state().issue_tokens(qm::fakes::Peer::Backend, who.id);
        auto signed_in = qm::auth::login_with_code(tokens.access_token);
        ASSERT_TRUE(signed_in) << signed_in.error();
    }
    void add_reports(std::initializer_list<const char*> tickets) {
        auto conn = qm::store::open_store(db_path_);
        ASSERT_TRUE(conn) << conn.error();
        for (const char* ticket : tickets) {
            auto stmt = conn->prepare(
                "INSERT INTO reports (description, activity_type, jira_ticket_id, duration_seconds) "
                "VALUES ('work', 'Coding', ?1, 30)");
            ASSERT_TRUE(stmt);
            ASSERT_EQ(stmt->bind(1, std::string_view(ticket)).step(), qm::db::Step::Done);
        }
    }
    std::string cycle() {
        auto result = qm::sync::perform_sync(db_path_);
        EXPECT_TRUE(result) << result.error();
        return result.value_or("");
    }
    void inject(qm::fakes::Fault fault) { services_.state().inject("/rest/v1/work_sessions", fault, 1); }

    void replay() {
        auto owners = services_.state().locked([](qm::fakes::FakeData& d) {
            std::map<std::string, std::string> out;
            for (const auto& [token, issued] : d.tokens) out[token] = issued.user_id;
            return out;
        });
        for (const auto& sent : services_.state().requests_to("/rest/v1/work_sessions")) {
            if (sent.status == 401) continue;  // refused before any statement ran
            const std::string token = sent.headers.find("Authorization")->second.substr(7);
            const Person* who = owners[token] == kOwner.id ? &kOwner : &kInvitee;
            const qm::json body = qm::json::parse(sent.body);
            std::string columns;
            for (const auto& item : body.items()) columns += (columns.empty() ? "" : ", ") + item.key();
            const std::string insert = "insert into work_sessions (" + columns + ") select " + columns +
                                       " from json_populate_record(null::work_sessions, $body$" + sent.body +
                                       "$body$::json)";
            auto batch_key = sent.headers.find("X-Batch-Key");
            const qm::json headers = {{"x-batch-key", batch_key == sent.headers.end() ? "" : batch_key->second},
                                      {"prefer", "return=minimal"}};
            auto outcome = as(*who, insert, headers.dump());
            // The fake answered as PostgreSQL decides.
            if (sent.status == 201) {
                EXPECT_TRUE(outcome.ok) << outcome.output;
            } else if (sent.status == 409) {
                EXPECT_NE(outcome.output.find("violates unique constraint \"work_sessions_one_batch\""),
                          std::string::npos)
                    << outcome.output;
            }
        }
    }
    // One line per work session of the person: the tickets of the reports it counts.
    std::string counted_for(const Person& who) {
        return query(who,
                     "select string_agg(ticket, ',' order by ticket) from work_sessions, "
                     "jsonb_object_keys(jira_breakdown) ticket where user_id = auth.uid() group by id order by 1");
    }

    qm::testing::TempDir home_;
    qm::testing::ScopedEnv data_home_{"XDG_DATA_HOME", home_.str()};
    qm::fakes::FakeServices services_;
    qm::fakes::FakeModelServer model_;
    std::vector<std::unique_ptr<qm::testing::ScopedEnv>> env_;
    std::string db_path_;
};

// The owner's upload is stored but answered after the client's 30 seconds; the owner
// signs out and the invitee signs in on the same machine, then the owner again.
TEST_F(SyncReplay, EachReportCountsOnceUnderItsOwnAccount) {
    log_in(kOwner);
    add_reports({"R-1", "R-2", "R-3"});
    services_.state().locked([](qm::fakes::FakeData& d) {
        d.slow_delay = std::chrono::seconds(32);
        return 0;
    });
    inject(qm::fakes::Fault::LateAnswer);
    EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: ", 0), 0u);
    ASSERT_TRUE(qm::auth::logout());

    log_in(kInvitee);
    add_reports({"R-4", "R-5"});
    cycle();
    EXPECT_EQ(cycle(), "No new activity to report.");
    ASSERT_TRUE(qm::auth::logout());

    log_in(kOwner);
    cycle();
    EXPECT_EQ(cycle(), "No new activity to report.");

    replay();
    EXPECT_EQ(counted_for(kOwner), "R-1,R-2,R-3\n");
    EXPECT_EQ(counted_for(kInvitee), "R-4,R-5\n");
}

// A pending record whose rows are gone is dropped; the new batch's answer is lost.
TEST_F(SyncReplay, BatchAfterAStaleRecordCountsOnce) {
    log_in(kOwner);
    {
        auto conn = qm::store::open_store(db_path_);
        ASSERT_TRUE(conn && conn->exec("INSERT INTO config (key, value) VALUES ('sync_pending_batch', '[987654]')"));
    }
    add_reports({"R-1", "R-2"});
    inject(qm::fakes::Fault::GatewayTimeoutAfterCommit);
    EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: ", 0), 0u);
    add_reports({"R-3"});
    while (cycle() != "No new activity to report.") {
    }

    replay();
    EXPECT_EQ(counted_for(kOwner), "R-1,R-2\nR-3\n");
}

// A gateway's 504 after the commit, then a conflict whose answer breaks off.
TEST_F(SyncReplay, LostAnswersCountOnce) {
    log_in(kOwner);
    add_reports({"R-1", "R-2", "R-3"});
    inject(qm::fakes::Fault::GatewayTimeoutAfterCommit);
    EXPECT_EQ(cycle().rfind("(Cloud Upload Failed: HTTP 504", 0), 0u);
    add_reports({"R-4"});
    inject(qm::fakes::Fault::CutShortAfterCommit);
    cycle();
    while (cycle() != "No new activity to report.") {
    }

    replay();
    EXPECT_EQ(counted_for(kOwner), "R-1,R-2,R-3\nR-4\n");
}

}  // namespace
