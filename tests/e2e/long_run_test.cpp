// A day of answers through the real program: thousands of capture cycles and small
// commands back to back through the page's bridge, every answer checked as the page
// sees it, and the program still answering at the end.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_test.hpp"
#include "fakes/fake_model_server.hpp"

using namespace std::chrono_literals;
using qm::json;
using namespace qm::e2e;

namespace {

// Runs the call (CALL_BODY: the body of a function of the index `i` that answers the
// text to check, or a promise of it) back to back, until `want` calls are done or ten seconds have gone; completes
// with how many were done and the first few that failed or read otherwise.
// clang-format off
constexpr const char* kBatch = R"JS(
const done = arguments[arguments.length - 1];
const [want, expected] = [arguments[0], arguments[1]];
const call = (i) => { CALL_BODY };
const until = performance.now() + 10000;
let n = 0;
const wrong = [];
const next = () => {
  if (n >= want || performance.now() > until) return done({done: n, wrong});
  const i = n++;
  Promise.resolve().then(() => call(i)).then(
    (text) => { if (expected !== null && text !== expected && wrong.length < 5) wrong.push(i + ': ' + text); },
    (e) => { if (wrong.length < 5) wrong.push(i + ': ' + e.message); }).then(next);
};
next();
)JS";
// clang-format on

class LongRun : public E2eTest {
protected:
    static void SetUpTestSuite() { start_x("1280x800x24"); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
        auto env = E2eTest::env();
        env["QUILLMARK_LLM_URL"] = model_.base_url();
        ASSERT_NO_FATAL_FAILURE(start_driver(env, QM_E2E_APP));
    }

    // Runs `count` calls of `body` (the body of a function of `i`) in batches; each
    // must complete with `expected` (unless null). Fails at the first batch with a
    // wrong answer or none.
    void run(int count, const std::string& body, const json& expected) {
        int done = 0;
        std::string script = kBatch;
        script.replace(script.find("CALL_BODY"), 9, body);
        while (done < count) {
            auto batch = driver_->execute_async(script, json::array({count - done, expected}));
            ASSERT_TRUE(batch) << "after " << done << " calls: " << batch.error() << "\n"
                               << driver_log();
            ASSERT_EQ((*batch)["wrong"], json::array()) << "after " << done << " calls";
            done += (*batch)["done"].get<int>();
            model_.clear_requests();
        }
    }

    qm::fakes::FakeModelServer model_;
};

TEST_F(LongRun, ThousandsOfAnswersBackToBackAndTheProgramStillAnswers) {
    const json config = driver_->invoke_text("get_config");
    ASSERT_TRUE(config.contains("ok")) << config.dump();
    const std::string config_text = config["ok"];

    // A capture cycle as the page runs it: a description, then its save.
    ASSERT_NO_FATAL_FAILURE(run(
        1000,
        "return window.quillmark.invoke('capture_context_snapshot', {userTask: 'General', jiraTicket: 'LONG-' + i})"
        ".then((s) => window.quillmark.invoke('save_activity',"
        "  {description: s.description, activityType: s.category, jiraTicket: s.metadata.task}))"
        ".then((r) => (r.id === null ? 'no row for ' : 'saved ') + r.activity_type);",
        "saved Coding"));
    // Small answers, the same text each time, and errors.
    ASSERT_NO_FATAL_FAILURE(
        run(2000, "return window.quillmark.invoke('get_config').then((c) => JSON.stringify(c));", config_text));
    ASSERT_NO_FATAL_FAILURE(run(1000,
                                "return window.quillmark.invoke('no_such_command').then(() => 'answered', (e) => "
                                "e.message);",
                                "Command no_such_command not found"));

    // Still answering, with every saved cycle in today's history.
    EXPECT_EQ(driver_->invoke_text("get_config"), config);
    const json history = driver_->invoke("get_today_history");
    ASSERT_TRUE(history.contains("ok")) << history.dump();
    EXPECT_EQ(history["ok"]["entries"].size(), 1000u) << history.dump().substr(0, 400);
}

}  // namespace
