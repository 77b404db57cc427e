// The bridge's own guarantees, through the real shell and WebKit with a stand-in
// command handler.
#include <gtest/gtest.h>

#include "e2e/shell_support.hpp"

using namespace std::chrono_literals;
using qm::json;
using namespace qm::e2e;

namespace {

class Bridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() { x_ = new XServer(); }
    static void TearDownTestSuite() {
        delete x_;
        x_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(x_->ok()) << "no free display for Xvfb";
        auto env = home_.env(x_->display());
        env["QUILLMARK_WEBDRIVER"] = "1";
        driver_ = std::make_unique<WebDriver>(env, home_.path());
        auto session = driver_->start_session(QM_SHELL_FIXTURE);
        ASSERT_TRUE(session) << session.error();
    }
    void TearDown() override { driver_.reset(); }

    json run(const std::string& body) {
        auto value = driver_->execute_async("const done = arguments[arguments.length - 1];" + body);
        EXPECT_TRUE(value) << value.error();
        return value ? *value : json();
    }
    json invoke(const std::string& name, const std::string& args_js = "{}") {
        return run("window.quillmark.invoke('" + name + "', " + args_js +
                   ").then(v => done({ok: v}), e => done({err: e.message}));");
    }

    static XServer* x_;
    TempHome home_;
    std::unique_ptr<WebDriver> driver_;
};
XServer* Bridge::x_ = nullptr;

TEST_F(Bridge, AnswersTravelBackWhateverTheirThread) {
    struct Case {
        const char* name;
        const char* args;
        json expected;
    };
    const Case cases[] = {
        {"echo", "{a: [1, 'é', null]}", {{"ok", {{"a", {1, "é", nullptr}}}}}},
        {"echo", "undefined", {{"ok", json::object()}}},
        {"from_worker", "{}", {{"ok", {{"thread", "worker"}}}}},
        {"fail", "{}", {{"err", "stand-in failure"}}},
        {"twice", "{}", {{"ok", 1}}},
        {"throws", "{}", {{"err", "Command throws failed: boom"}}},
        {"drops", "{}", {{"err", "Command drops ended without an answer"}}},
        {"missing", "{}", {{"err", "Command missing not found"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(invoke(c.name, c.args), c.expected);
    }
}

TEST_F(Bridge, EventsBeforeTheFirstListenerAreKeptInOrder) {
    const json value = run(
        "const got = [];"
        "window.quillmark.invoke('emit', {count: 3})"
        ".then(() => new Promise(r => setTimeout(r, 300)))"
        ".then(() => { window.quillmark.listen('tick', p => got.push(p)); })"
        ".then(() => window.quillmark.invoke('emit', {count: 1}))"
        ".then(() => new Promise(r => setTimeout(r, 300)))"
        ".then(() => done(got), e => done(String(e)));");
    EXPECT_EQ(value, json({{{"n", 1}}, {{"n", 2}}, {{"n", 3}}, {{"n", 1}}}));
}

TEST_F(Bridge, EventPayloadArrivesIntact) {
    const json payload = {{"text", "é ✓ \u2028 </script> \"q\" \\ ${x}"}, {"list", {1, 2.5, false}}};
    const json value = run(
        "window.quillmark.listen('tick', p => done(p));"
        "window.quillmark.invoke('emit', {count: 1, payload: " + payload.dump() + "});");
    EXPECT_EQ(value, payload);
}

}  // namespace
