// Cloud sync through the real program: a pasted-token sign-in, reports saved by the
// page, and the background sync thread (its period shortened to one second) taking
// them to the fake team backend as work sessions, then marking them synced; with the
// backend failing for a while, the token expiring mid-run, the store locked longer
// than its busy time-out, and ten thousand reports waiting.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <set>
#include <thread>

#include "e2e/e2e_test.hpp"
#include "fakes/fake_backend_rest.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/fake_services.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::json;
using namespace qm::e2e;
using qm::fakes::Peer;
namespace rest = qm::fakes::backend_rest;

namespace {

// The program under test among the descendants of the driver that started it.
std::optional<pid_t> app_process(pid_t driver) {
    std::set<pid_t> family{driver};
    for (bool grew = true; grew;) {
        grew = false;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = read_text(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int parent = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) continue;
            const pid_t pid = std::stoi(name);
            if (family.count(parent) && family.insert(pid).second) grew = true;
        }
    }
    const fs::path app = fs::canonical(QM_E2E_APP);
    for (pid_t pid : family) {
        std::error_code ignored;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) == app) return pid;
    }
    return std::nullopt;
}

class SyncFlow : public E2eTest {
protected:
    static void SetUpTestSuite() { start_x("1280x800x24"); }

    void SetUp() override {
        E2eTest::SetUp();
        services_.seed_defaults();
        services_.start();
        services_.keep_picture_on_loopback("u-1");
        model_.set_default_reply(qm::fakes::ModelReply::content("Wrote the parser and fixed a crash."));
        env_ = E2eTest::env();
        env_["QUILLMARK_WEBDRIVER"] = "1";
        env_["QUILLMARK_LLM_URL"] = model_.base_url();
        env_["QUILLMARK_SYNC_INTERVAL_SECONDS"] = "1";
        for (const auto& [name, value] : services_.environment()) env_[name] = value;
        // The test builds the agent itself (initialize_agent), as the first step of sign_in.
        ASSERT_NO_FATAL_FAILURE(start_driver(env_, QM_E2E_APP, false));
    }

    json invoke(const std::string& name, const std::string& args_js = "{}") { return driver_->invoke(name, args_js); }

    // Signs in by pasting the address the backend's sign-in redirected to.
    void sign_in() {
        ASSERT_EQ(invoke("initialize_agent"), json({{"ok", true}}));
        log_in();
    }
    void log_in() {
        auto tokens = services_.state().issue_tokens(Peer::Backend, "u-1");
        json session = invoke("login_with_code", "{code: 'http://localhost:12345/callback#access_token=" +
                                                     tokens.access_token + "&refresh_token=" + tokens.refresh_token +
                                                     "&token_type=bearer'}");
        ASSERT_TRUE(session.contains("ok")) << session.dump();
        EXPECT_EQ(session["ok"]["user"]["email"], "ada@example.com");
    }
    void save(const std::string& description, const std::string& type, const std::string& ticket) {
        json saved = invoke("save_activity", "{description: '" + description + "', activityType: '" + type +
                                                 "', jiraTicket: '" + ticket + "'}");
        ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    }
    json sessions() { return rest::rows(services_.state(), "work_sessions"); }
    // Waits until the backend holds `count` work sessions.
    bool wait_for_sessions(size_t count) {
        return eventually([&] { return sessions().size() >= count; }, kEventually, 100ms);
    }
    fs::path store() const { return home_.path() / ".local/share/Quillmark/dev-agent.db"; }
    size_t unsynced() {
        auto conn = qm::store::open_store(store().string());
        if (!conn) return 0;
        auto stmt = conn->prepare("SELECT count(*) FROM reports WHERE synced = 0");
        if (!stmt || stmt->step() != qm::db::Step::Row) return 0;
        return static_cast<size_t>(stmt->integer(0).value_or(0));
    }
    bool wait_until_synced() {
        return eventually([&] { return unsynced() == 0; }, kEventually, 100ms);
    }
    // How often the program's output holds `line` so far.
    size_t log_count(const std::string& line) const {
        const std::string log = driver_log();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }
    long long total_seconds() {
        long long total = 0;
        for (const auto& s : sessions()) total += s["duration_seconds"].get<long long>();
        return total;
    }

    std::map<std::string, std::string> env_;
    qm::fakes::FakeServices services_;
    qm::fakes::FakeModelServer model_;
};

TEST_F(SyncFlow, SavedReportsArriveAsOneWorkSessionAndAreMarkedSynced) {
    // Saved before the sign-in, while the thread has nothing to send: its first
    // cycle then finds all three, however slowly the saves go.
    ASSERT_EQ(invoke("initialize_agent"), json({{"ok", true}}));
    save("Wrote the parser", "Coding", "PROJ-1");
    save("Wrote its tests", "Testing", "PROJ-1");
    save("Fixed a crash", "Debugging", "PROJ-2");
    log_in();
    ASSERT_TRUE(wait_for_sessions(1));
    ASSERT_TRUE(wait_until_synced());
    auto arrived = sessions();
    ASSERT_EQ(arrived.size(), 1u) << arrived.dump();
    EXPECT_EQ(arrived[0]["user_id"], "u-1");
    EXPECT_EQ(arrived[0]["duration_seconds"], 90);
    EXPECT_EQ(arrived[0]["category_breakdown"], json({{"Coding", 30}, {"Debugging", 30}, {"Testing", 30}}));
    EXPECT_EQ(arrived[0]["jira_breakdown"], json({{"PROJ-1", 60}, {"PROJ-2", 30}}));
    EXPECT_EQ(arrived[0]["summary"], "Wrote the parser and fixed a crash.");
    EXPECT_EQ(arrived[0]["team_id"], nullptr);

    json log = invoke("get_activity_log");
    ASSERT_TRUE(log.contains("ok")) << log.dump();
    for (const auto& report : log["ok"]) EXPECT_EQ(report["synced"], true);
    EXPECT_EQ(invoke("force_sync_now"), json({{"ok", "Sync Report:\n\nNo new activity to report."}}));
}

TEST_F(SyncFlow, FaultsLoseNothingAndSendNothingTwice) {
    sign_in();

    // The backend fails for a while, then comes back.
    services_.state().inject("/rest/v1/work_sessions", qm::fakes::Fault::ServerError, 2);
    save("Planned the release", "Planning", "PROJ-3");
    ASSERT_TRUE(wait_for_sessions(1));
    // The fake logs a request after storing what it asked for: wait for the log too.
    EXPECT_TRUE(eventually([&] { return services_.state().requests_to("/rest/v1/work_sessions").size() >= 3u; },
                           kPromptly));

    // The access token expires mid-run: the thread renews it and uploads again.
    ASSERT_TRUE(wait_until_synced());
    services_.state().expire_access_tokens(Peer::Backend);
    save("Reviewed a change", "CodeReview", "PROJ-3");
    ASSERT_TRUE(wait_for_sessions(2));
    EXPECT_GE(services_.state().requests_to("/auth/v1/token").size(), 1u);

    // The store is locked by another writer for longer than the busy time-out just
    // as an accepted upload is to be marked. The backend holds its answer long
    // enough for the lock to be taken first, however slow the machine.
    ASSERT_TRUE(wait_until_synced());
    services_.state().locked([](qm::fakes::FakeData& d) {
        d.slow_delay = 10s;
        return 0;
    });
    const std::string summarizing = "[CloudSync] Summarizing 1 reports...";
    const std::string uploaded = "[CloudSync] Upload success for user: ada@example.com";
    const std::string processed = "[CloudSync] Processed 1 reports.";
    const size_t summarizing_before = log_count(summarizing);
    const size_t uploaded_before = log_count(uploaded);
    const size_t processed_before = log_count(processed);
    services_.state().inject("/rest/v1/work_sessions", qm::fakes::Fault::Slow, 1);
    save("Wrote the docs", "Documentation", "PROJ-4");
    // The upload has reached the backend, which holds it: the fault is used up on
    // arrival. Until then the cycle may still be recording its batch in the store,
    // and a lock taken then would stop the upload before it is sent.
    ASSERT_TRUE(eventually([&] { return log_count(summarizing) > summarizing_before; }, kEventually)) << driver_log();
    ASSERT_TRUE(eventually(
        [&] {
            return services_.state().locked(
                [](qm::fakes::FakeData& d) { return d.faults.count("/rest/v1/work_sessions") == 0; });
        },
        kEventually))
        << driver_log();
    {
        auto conn = qm::store::open_store(store().string());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("BEGIN EXCLUSIVE"));
        ASSERT_EQ(log_count(uploaded), uploaded_before) << "the upload was answered before the lock was taken";
        // The upload's answer is in and the marking step has begun while the lock is
        // held: the next line it writes comes only once it has marked the rows.
        ASSERT_TRUE(eventually([&] { return log_count(uploaded) > uploaded_before; }, kEventually)) << driver_log();
        // Held past the marking step's busy time-out: the condition under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(qm::store::kBusyTimeoutMs + 2500));
        EXPECT_EQ(log_count(processed), processed_before) << "the rows were marked through the lock";
        {
            auto stmt = conn->prepare("SELECT synced FROM reports WHERE description = 'Wrote the docs'");
            ASSERT_TRUE(stmt && stmt->step() == qm::db::Step::Row);
            EXPECT_EQ(stmt->integer(0).value_or(-1), 0) << "the row is marked while the store is locked";
        }
        ASSERT_TRUE(conn->exec("COMMIT"));
    }
    ASSERT_TRUE(wait_until_synced());
    // ... and once the lock is gone, they are marked.
    EXPECT_TRUE(eventually([&] { return log_count(processed) > processed_before; })) << driver_log();

    // Ten thousand reports waiting: drained fifty at a time by the thread and by
    // forced cycles at once, nothing lost and nothing sent twice.
    {
        auto conn = qm::store::open_store(store().string());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->exec("BEGIN"));
        for (int i = 0; i < 10000; ++i) {
            auto stmt = conn->prepare(
                "INSERT INTO reports (description, activity_type, jira_ticket_id, duration_seconds) "
                "VALUES (?, 'Coding', 'PROJ-5', 30)");
            ASSERT_EQ(stmt->bind(1, std::string_view("bulk " + std::to_string(i))).step(), qm::db::Step::Done);
        }
        ASSERT_TRUE(conn->exec("COMMIT"));
    }
    for (int i = 0; i < 250 && unsynced() > 0; ++i) {
        json forced = invoke("force_sync_now");
        ASSERT_TRUE(forced.contains("ok")) << forced.dump();
    }
    ASSERT_TRUE(wait_until_synced());

    const size_t reports = 3 + 10000;
    EXPECT_EQ(total_seconds(), static_cast<long long>(reports) * 30);
    std::set<std::string> seen;
    size_t lines = 0;
    for (const auto& chat : model_.chat_requests()) {
        std::string prompt = json::parse(chat.body)["messages"][0]["content"];
        for (size_t at = prompt.find("- ["); at != std::string::npos; at = prompt.find("- [", at + 1)) {
            seen.insert(prompt.substr(at, prompt.find('\n', at) - at));
            ++lines;
        }
    }
    // Every report reached the model's summaries; failed uploads asked again, so
    // lines may repeat, but the backend holds each report's seconds exactly once.
    EXPECT_EQ(seen.size(), reports);
    EXPECT_GE(lines, reports);
    for (const auto& s : sessions()) EXPECT_LE(s["duration_seconds"].get<int>(), 50 * 30);
}

// The program is killed after the backend stored a work session and before the
// answer came: the next run sends that batch again unchanged, the backend
// recognises it, and every report counts once although more were saved meanwhile.
TEST_F(SyncFlow, KilledBeforeTheMarkingCountsOnce) {
    sign_in();
    services_.state().locked([](qm::fakes::FakeData& d) {
        d.slow_delay = 20s;
        return 0;
    });
    services_.state().inject("/rest/v1/work_sessions", qm::fakes::Fault::LateAnswer, 1);
    save("Wrote the parser", "Coding", "PROJ-1");
    save("Wrote its tests", "Testing", "PROJ-1");
    save("Fixed a crash", "Debugging", "PROJ-2");
    ASSERT_TRUE(wait_for_sessions(1));
    auto app = app_process(driver_->pid());
    ASSERT_TRUE(app);
    ASSERT_EQ(::kill(*app, SIGKILL), 0);
    driver_.reset();
    EXPECT_EQ(unsynced(), 3u);
    const long long first_batch = total_seconds();

    ASSERT_NO_FATAL_FAILURE(start_driver(env_, QM_E2E_APP, false));
    ASSERT_EQ(invoke("initialize_agent"), json({{"ok", true}}));
    save("Reviewed a change", "CodeReview", "PROJ-3");
    ASSERT_TRUE(wait_until_synced());
    EXPECT_EQ(total_seconds(), 4 * 30) << sessions().dump();
    EXPECT_EQ(sessions()[0]["duration_seconds"], first_batch);
}

}  // namespace
