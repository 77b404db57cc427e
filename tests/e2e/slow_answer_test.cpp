// Slow answers through the real program: a command whose peer takes more than 20 s
// settles the page's promise, again and again, while the page's timers run, and the
// program goes on answering; a reload while such a command runs sends its answer
// nowhere, and nothing breaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "e2e/e2e_test.hpp"
#include "fakes/fake_model_server.hpp"

using namespace std::chrono_literals;
using qm::json;
using namespace qm::e2e;

namespace {

// A slow peer, as a vision model on a CPU is: well past WebKit's idle time for the
// context it made for a message.
constexpr auto kSlow = 21s;
// How long one slow command may take: its peer's answer, then a capture's own work.
constexpr auto kSettleWithin = kSlow + kEventually;

// Busy page timers: short-lived garbage every few milliseconds, so the page's
// collector runs while the commands wait.
constexpr const char* kPageTimers = R"JS(
window.__ticks = 0;
setInterval(() => {
  const junk = [];
  for (let i = 0; i < 2000; i++) junk.push({ i, text: 'tick ' + i });
  window.__ticks += junk.length > 0 ? 1 : 0;
}, 10);
return true;
)JS";

class SlowAnswer : public E2eTest {
protected:
    static void SetUpTestSuite() { start_x("1280x800x24"); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
        model_.set_default_reply(qm::fakes::ModelReply::content(
                                     "APP: Terminal\nWINDOW TITLE: make\nVISIBLE CONTENT: a build\n"
                                     "CURRENT ACTION: building\nCATEGORY: Coding")
                                     .with_delay(kSlow));
        auto env = E2eTest::env();
        env["QUILLMARK_LLM_URL"] = model_.base_url();
        // WebKit's own allocator off and freed memory scribbled over, so that a use of
        // freed memory inside JavaScriptCore faults at once instead of now and then.
        env["Malloc"] = "1";
        env["MALLOC_PERTURB_"] = "165";
        // A sanitizer build run by hand reports where it is told to.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) env[name] = value;
        }
        ASSERT_NO_FATAL_FAILURE(start_driver(env, QM_E2E_APP));
        ASSERT_NO_FATAL_FAILURE(start_page_timers());
    }

    void start_page_timers() {
        auto started = driver_->execute(kPageTimers);
        ASSERT_TRUE(started) << started.error();
    }

    // Starts a slow capture in the page without waiting for it; its outcome lands in
    // window.__slow[id].
    void start_capture(int id) {
        const std::string key = std::to_string(id);
        // clang-format off
        auto started = driver_->execute(
            "window.__slow = window.__slow || {}; window.__slow[" + key + "] = null;"
            "window.quillmark.invoke('capture_context_snapshot', {jiraTicket: 'SLOW-" + key + "'})"
            "  .then(v => { window.__slow[" + key + "] = {ok: v}; },"
            "        e => { window.__slow[" + key + "] = {err: e.message}; });"
            "return true;");
        // clang-format on
        ASSERT_TRUE(started) << started.error();
    }

    // The outcome of slow command `id`, once the page has it, or why there is none.
    json settled(int id) {
        const std::string read = "return window.__slow ? window.__slow[" + std::to_string(id) + "] : undefined;";
        json outcome;
        const bool answered = eventually(
            [&] {
                auto value = driver_->execute(read);
                outcome = value ? *value : json{{"driver_error", value.error()}};
                return !outcome.is_null();
            },
            kSettleWithin, 200ms);
        return answered ? outcome : json{{"timeout", "no answer within the deadline"}};
    }

    // Waits until the fake model holds `count` requests, i.e. that many captures wait on it.
    bool model_has(std::size_t count) {
        return eventually([&] { return model_.chat_requests().size() >= count; }, kEventually);
    }

    // Waits until the page in the window is a new one (the old one set window.__before).
    bool reloaded() { return wait_for("window.__before === undefined && !!window.quillmark") == json(true); }

    // A quick command still round-trips, and the page's timers still tick.
    void expect_still_answering() {
        json config = driver_->invoke("get_config");
        EXPECT_TRUE(config.contains("ok")) << config.dump() << "\n"
                                           << driver_log();
        auto ticks = driver_->execute("return window.__ticks;");
        ASSERT_TRUE(ticks) << ticks.error();
        EXPECT_GT(ticks->get<long long>(), 0);
    }

    qm::fakes::FakeModelServer model_;
};

TEST_F(SlowAnswer, SlowCommandsSettleOneAfterAnotherAndTheProgramKeepsAnswering) {
    for (int id = 1; id <= 3; ++id) {
        SCOPED_TRACE("slow command " + std::to_string(id));
        start_capture(id);
        json outcome = settled(id);
        ASSERT_TRUE(outcome.contains("ok")) << outcome.dump() << "\n"
                                            << driver_log();
        EXPECT_EQ(outcome["ok"]["category"], "Coding");
        EXPECT_EQ(outcome["ok"]["metadata"]["task"], "SLOW-" + std::to_string(id));
        expect_still_answering();
    }
    EXPECT_EQ(model_.chat_requests().size(), 3u);
}

TEST_F(SlowAnswer, AReloadDuringASlowCommandDropsItsAnswerAndNothingBreaks) {
    start_capture(1);
    ASSERT_TRUE(model_has(1));
    // The page goes away while the command waits on its peer.
    ASSERT_TRUE(driver_->execute("window.__before = true; setTimeout(() => location.reload(), 0); return true;"));
    ASSERT_TRUE(reloaded());
    ASSERT_TRUE(driver_->wait_for_page_agent());
    start_page_timers();

    // A second slow command after the reload: it is answered after the first one, so
    // when it settles the first answer has already gone nowhere.
    start_capture(2);
    json outcome = settled(2);
    ASSERT_TRUE(outcome.contains("ok")) << outcome.dump() << "\n"
                                        << driver_log();
    EXPECT_EQ(outcome["ok"]["metadata"]["task"], "SLOW-2");
    auto stray = driver_->execute("return window.__slow[1] === undefined ? null : JSON.stringify(window.__slow[1]);");
    ASSERT_TRUE(stray) << stray.error();
    EXPECT_TRUE(stray->is_null()) << "the reloaded page heard the answer of the page before it: " << stray->dump();
    expect_still_answering();
    EXPECT_EQ(model_.chat_requests().size(), 2u);
}

}  // namespace
