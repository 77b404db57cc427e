// The page's web process ends (kill -9, as a WebKit crash or an out-of-memory kill
// ends it) in the real window: the page comes back signed in, monitoring goes on
// when it was on and stays off when it was off, the main process lives on; a web
// process that keeps ending leaves the window with a message, not in a loop.
//
// WebDriver deletes its session when the page's process ends ("session deleted
// because of page crash or hang"), so what follows the end is read from outside:
// the program's processes and output, the fake model server, the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "e2e/e2e_test.hpp"
#include "e2e/page_backend.hpp"
#include "fakes/fake_model_server.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::json;
using namespace qm::e2e;

namespace {

// Two capture periods: the first capture after the page came back is due well within.
constexpr std::chrono::milliseconds kTwoPeriods{130000};

constexpr const char* kEndLine = "[Quillmark] The page's web process ended";
constexpr const char* kReloadLine =
    "[Quillmark] The page's web process ended (it crashed or was killed): loading the page again";
constexpr const char* kGiveUpLine =
    "[Quillmark] The page's web process ended (it crashed or was killed): it ended 3 times within 60 "
    "seconds, so the page is not loaded again";
// Written when the signed-in page reads the teams as it shows its main screen.
constexpr const char* kSignedInPageLine = "[Team] Found 0 team memberships";

bool running(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 1, 3, " Z ") != 0;
}

class WebProcessEnd : public E2eTest {
protected:
    static void SetUpTestSuite() { start_x("1280x800x24"); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
        const fs::path root = home_.path() / "project";
        write_model_server(root, "exec sleep 600\n");

        auto env = E2eTest::env();
        env["QUILLMARK_LLM_URL"] = model_.base_url();
        env["QUILLMARK_PROJECT_ROOT"] = (root / "apps/agent/build").string();
        for (const auto& [name, value] : backend_.environment()) env[name] = value;
        ASSERT_NO_FATAL_FAILURE(start_driver(env, QM_E2E_APP));
        const auto programs = child_processes(driver_->pid(), "quillmark");
        ASSERT_EQ(programs.size(), 1u) << "the program under the driver";
        program_ = programs.front();
    }

    // Without its session the driver leaves the program running: it goes here.
    void TearDown() override {
        E2eTest::TearDown();
        if (program_ > 0 && running(program_)) {
            ::kill(program_, SIGTERM);
            if (!eventually([&] { return !running(program_); }, 10s)) ::kill(program_, SIGKILL);
        }
    }

    // The program's web process, once there is exactly one other than `not_this`.
    pid_t web_process(pid_t not_this = 0) {
        pid_t found = 0;
        eventually(
            [&] {
                const auto pids = child_processes(program_, "WebKitWebProcess");
                found = pids.size() == 1 && pids.front() != not_this ? pids.front() : 0;
                return found != 0;
            },
            kEventually);
        return found;
    }

    std::size_t log_count(const std::string& part) const {
        const std::string log = driver_log();
        std::size_t n = 0;
        for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + part.size())) ++n;
        return n;
    }

    std::size_t stored_reports() const {
        auto conn = qm::store::open_store((home_.path() / ".local/share/Quillmark/dev-agent.db").string());
        if (!conn) return 0;
        auto stmt = conn->prepare("SELECT count(*) FROM reports");
        if (!stmt || stmt->step() != qm::db::Step::Row) return 0;
        return static_cast<std::size_t>(stmt->integer(0).value_or(0));
    }

    void sign_in() {
        ASSERT_TRUE(driver_->click("#toggleManualLogin"));
        ASSERT_TRUE(driver_->type("#manualCodeInput", backend_.access_token()));
        ASSERT_TRUE(driver_->click("#manualLoginBtn"));
        ASSERT_EQ(wait_for("!document.getElementById('mainApp').hidden"), json(true));
        ASSERT_TRUE(wait_for_log(kSignedInPageLine));
    }

    // Kills the page's web process as the kernel's out-of-memory killer would; answers its id.
    pid_t kill_web_process() {
        const pid_t web = web_process();
        EXPECT_NE(web, 0) << "no web process of the program";
        if (web != 0) {
            ::kill(web, SIGKILL);
            killed_at_ = std::chrono::steady_clock::now();
        }
        return web;
    }

    void print_time_since_kill(const std::string& what) const {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed_at_);
        std::cout << "[ web process ] " << what << " " << ms.count() << " ms after the kill\n";
    }

    // A new web process shows the page again, through its start-up, signed in as before.
    void expect_page_back(pid_t killed, std::size_t ends, std::size_t signed_in_pages) {
        EXPECT_NE(web_process(killed), 0) << "no new web process\n"
                                          << driver_log();
        EXPECT_TRUE(eventually([&] { return log_count(kReloadLine) == ends; })) << driver_log();
        EXPECT_TRUE(eventually([&] { return log_count(kSignedInPageLine) > signed_in_pages; }, kEventually))
            << driver_log();
        EXPECT_TRUE(running(program_));
    }

    // The capture after the one before the end reaches the model, and its report is
    // stored beside the `reports` there were.
    void expect_the_next_capture_stored(std::size_t reports) {
        EXPECT_TRUE(eventually([&] { return model_.chat_requests().size() >= 2; }, kTwoPeriods))
            << model_.chat_requests().size() << " capture requests\n"
            << driver_log();
        print_time_since_kill("capture request");
        EXPECT_TRUE(eventually([&] { return stored_reports() == reports + 1; }, kEventually)) << driver_log();
    }

    PageBackend backend_;
    qm::fakes::FakeModelServer model_;
    pid_t program_ = 0;
    std::chrono::steady_clock::time_point killed_at_;
};

// What the program was doing when its web process ended.
enum class Moment {
    AfterCapture,  // monitoring on, one capture done
    MidCapture,    // monitoring on, the first capture waiting on the model
    AfterStop,     // monitoring started, one capture done, then stopped
};

struct EndCase {
    const char* name;
    Moment moment;
};

// How failures and the test list name a case.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class WebProcessEndWithMonitoring : public WebProcessEnd, public ::testing::WithParamInterface<EndCase> {};

TEST_P(WebProcessEndWithMonitoring, ThePageComesBackAndMonitoringIsAsItWas) {
    const Moment moment = GetParam().moment;
    ASSERT_NO_FATAL_FAILURE(sign_in());
    // Mid-capture: the model answers the first capture only after the page is gone, and
    // with a failure, which the program writes down as it happens.
    if (moment == Moment::MidCapture)
        model_.enqueue(qm::fakes::ModelReply::status_only(500, "busy").with_delay(std::chrono::seconds(8)));
    ASSERT_TRUE(driver_->click("#startBtn"));
    ASSERT_TRUE(eventually([&] { return model_.chat_requests().size() == 1; }, kEventually));
    if (moment != Moment::MidCapture) {
        ASSERT_EQ(wait_for("document.getElementById('statSent').textContent === '1'", kEventually), json(true));
        ASSERT_EQ(stored_reports(), 1u);
    }
    if (moment == Moment::AfterStop) {
        ASSERT_TRUE(driver_->click("#stopBtn"));
        ASSERT_EQ(wait_for_toast("Server Stopped"), "Server Stopped");
    }
    const std::size_t reports = stored_reports();
    const std::size_t signed_in_pages = log_count(kSignedInPageLine);
    const std::size_t health_checks = model_.health_checks();

    const pid_t killed = kill_web_process();
    ASSERT_NE(killed, 0);

    if (moment != Moment::AfterStop) {
        ASSERT_NO_FATAL_FAILURE(expect_page_back(killed, 1, signed_in_pages));
        print_time_since_kill("signed-in page back");
        // As after Start: the health check, then the next capture at once, which the page
        // stores when its description comes back.
        expect_the_next_capture_stored(reports);
        // The page's start-up status check and the Start's health wait.
        EXPECT_GE(model_.health_checks(), health_checks + 2);
    } else {
        // The page's status check comes once as it starts up and then every 30 s; a
        // Start would check at once, and capture right after.
        std::vector<std::chrono::steady_clock::time_point> checks;
        std::size_t seen = health_checks;
        eventually(
            [&] {
                for (; seen < model_.health_checks(); ++seen) checks.push_back(std::chrono::steady_clock::now());
                return checks.size() >= 2;
            },
            kEventually);
        ASSERT_NO_FATAL_FAILURE(expect_page_back(killed, 1, signed_in_pages));
        ASSERT_EQ(checks.size(), 2u) << driver_log();
        EXPECT_GE(checks[1] - checks[0], 15s) << "a health check right after the start-up: a Start ran";
        EXPECT_EQ(model_.chat_requests().size(), 1u);
        EXPECT_EQ(stored_reports(), reports);
    }
    if (moment == Moment::MidCapture) {
        // The answer for the page that is gone went nowhere, and the program goes on:
        // the page's next status check comes after it.
        EXPECT_TRUE(wait_for_log("[Agent] AI Analysis Failed", kEventually)) << driver_log();
        const std::size_t checks = model_.health_checks();
        EXPECT_TRUE(eventually([&] { return model_.health_checks() > checks; }, kEventually)) << driver_log();
    }
    EXPECT_TRUE(running(program_));
    EXPECT_EQ(log_count(kEndLine), 1u) << driver_log();
}

INSTANTIATE_TEST_SUITE_P(Cases, WebProcessEndWithMonitoring,
                         ::testing::Values(EndCase{"AfterCapture", Moment::AfterCapture},
                                           EndCase{"MidCapture", Moment::MidCapture},
                                           EndCase{"AfterStop", Moment::AfterStop}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The page that came back runs its resumed Start (health wait, then a capture) and has
// not yet said that monitoring is on when its web process ends again: it comes back a
// second time and monitoring goes on, though the fresh agent's flag is off by then.
TEST_F(WebProcessEnd, AnEndDuringTheResumedStartResumesAgain) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_TRUE(driver_->click("#startBtn"));
    ASSERT_EQ(wait_for("document.getElementById('statSent').textContent === '1'", kEventually), json(true));
    ASSERT_EQ(stored_reports(), 1u);
    const std::size_t reports = stored_reports();

    // While the model server fails its health check the resumed Start waits, polling once
    // a second: the window in which the second end comes.
    model_.set_health_reply(qm::fakes::ModelReply::status_only(503, "loading"));
    std::size_t signed_in_pages = log_count(kSignedInPageLine);
    const std::size_t health_checks = model_.health_checks();
    const pid_t first = kill_web_process();
    ASSERT_NE(first, 0);
    ASSERT_NO_FATAL_FAILURE(expect_page_back(first, 1, signed_in_pages));
    // One check as the page starts up, then the Start's own, one a second.
    ASSERT_TRUE(eventually([&] { return model_.health_checks() >= health_checks + 3; }, kEventually))
        << model_.health_checks() - health_checks << " health checks\n"
        << driver_log();
    print_time_since_kill("resumed Start waiting on the health check");
    ASSERT_EQ(model_.chat_requests().size(), 1u) << "the resumed Start went past its health wait";

    signed_in_pages = log_count(kSignedInPageLine);
    const pid_t second = kill_web_process();
    ASSERT_NE(second, 0);
    model_.set_health_reply(qm::fakes::ModelReply::raw(R"({"status":"ok"})", 200, "application/json"));
    ASSERT_NO_FATAL_FAILURE(expect_page_back(second, 2, signed_in_pages));
    print_time_since_kill("signed-in page back again");
    expect_the_next_capture_stored(reports);
    EXPECT_TRUE(running(program_));
    EXPECT_EQ(log_count(kEndLine), 2u) << driver_log();
}

TEST_F(WebProcessEnd, AProcessThatKeepsEndingLeavesAMessageNotALoop) {
    ASSERT_NO_FATAL_FAILURE(sign_in());
    for (std::size_t end = 1; end <= 2; ++end) {
        const std::size_t signed_in_pages = log_count(kSignedInPageLine);
        const pid_t killed = kill_web_process();
        ASSERT_NE(killed, 0);
        ASSERT_NO_FATAL_FAILURE(expect_page_back(killed, end, signed_in_pages)) << "after end " << end;
        print_time_since_kill("signed-in page back");
    }
    ASSERT_NE(kill_web_process(), 0);
    EXPECT_TRUE(wait_for_log(kGiveUpLine)) << driver_log();
    EXPECT_EQ(log_count(kEndLine), 3u) << driver_log();
    // No new web process was started: the window shows its message instead.
    EXPECT_EQ(child_processes(program_, "WebKitWebProcess"), std::vector<pid_t>{});
    EXPECT_TRUE(running(program_));
}

}  // namespace
