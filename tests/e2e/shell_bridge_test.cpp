// The bridge's own guarantees, through the real shell and WebKit with a stand-in
// command handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/e2e_test.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qm::json;
using namespace qm::e2e;

namespace {

class Bridge : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        // The stand-in handler builds no agent: nothing to wait for.
        ASSERT_NO_FATAL_FAILURE(start_driver(env(), QM_SHELL_FIXTURE, false));
    }

    json run(const std::string& body) {
        auto value = driver_->execute_async("const done = arguments[arguments.length - 1];" + body);
        EXPECT_TRUE(value) << value.error();
        return value ? *value : json();
    }
    json invoke(const std::string& name, const std::string& args_js = "{}") {
        return run("window.quillmark.invoke('" + name + "', " + args_js +
                   ").then(v => done({ok: v}), e => done({err: e.message}));");
    }
};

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
    // Each batch ends with a marker event of another name, listened to from the start:
    // once it is in, so are the ticks before it.
    const json value = run(
        "const got = [];"
        "const arrived = (name) => new Promise(r => window.quillmark.listen(name, r));"
        "const emitted = (count, marker) => {"
        "  const seen = arrived(marker);"
        "  return window.quillmark.invoke('emit', {count, marker}).then(() => seen);"
        "};"
        "emitted(3, 'first-done')"
        ".then(() => { window.quillmark.listen('tick', p => got.push(p)); })"
        ".then(() => emitted(1, 'second-done'))"
        ".then(() => done(got), e => done(String(e)));");
    EXPECT_EQ(value, json({{{"n", 1}}, {{"n", 2}}, {{"n", 3}}, {{"n", 1}}}));
}

TEST_F(Bridge, EventPayloadArrivesIntact) {
    const json payload = {{"text", "é ✓ \u2028 </script> \"q\" \\ ${x}"}, {"list", {1, 2.5, false}}};
    // clang-format off
    const json value = run(
        "window.quillmark.listen('tick', p => done(p));"
        "window.quillmark.invoke('emit', {count: 1, payload: " + payload.dump() + "});");
    // clang-format on
    EXPECT_EQ(value, payload);
}

TEST_F(Bridge, AnswersArriveExactlyAsWritten) {
    const std::string written =
        R"({"zeta":1,"alpha":{"y":1,"b":[{"k2":1,"k1":2},null],"m":"é"},"mid":true,"beta":{}})";
    // One call after another, then many at once.
    const json texts = run(
        "const all = [];"
        "const one = () => window.quillmark.invoke('ordered').then(v => JSON.stringify(v));"
        "const next = () => all.length === 25"
        "  ? Promise.all(Array.from({length: 25}, one)).then(more => done(all.concat(more)))"
        "  : one().then(t => { all.push(t); next(); });"
        "next().catch(e => done(String(e)));");
    ASSERT_TRUE(texts.is_array()) << texts.dump();
    ASSERT_EQ(texts.size(), 50u);
    for (const auto& text : texts) EXPECT_EQ(text, written);

    // Error texts arrive whole: past a NUL, and beyond ASCII.
    const json error = run(
        "const text = 'first\\u0000second \\u2713';"
        "window.quillmark.invoke('fail', {text}).then(v => done({ok: v}),"
        "  e => done({same: e.message === text, length: e.message.length}));");
    EXPECT_EQ(error, json({{"same", true}, {"length", 14}}));
}

// A day's history can be megabytes: a large answer arrives whole, text beyond ASCII
// and an error-like text inside it included.
TEST_F(Bridge, ALargeAnswerArrivesWhole) {
    const json got = run(
        "const text = 'quillmark-answer:{\\\"error\\\":1} \\u2713'.repeat(200000);"
        "window.quillmark.invoke('echo', {text}).then(v => done({same: v.text === text, length: v.text.length}),"
        "  e => done({err: e.message.slice(0, 200)}));");
    EXPECT_EQ(got, json({{"same", true}, {"length", 200000 * 30}}));
}

TEST_F(Bridge, EveryCallSettlesAndUnsendableArgumentsAreRefusedAtOnce) {
    struct Case {
        const char* name_js;
        const char* args_js;
        json expected;
    };
    const std::string refused = "invalid arguments for command \"echo\": ";
    const std::string deep = "(() => { let o = {}; for (let i = 0; i < 100000; ++i) o = {o}; return o; })()";
    const std::string deepest = "(() => { let o = {}; for (let i = 1; i < 128; ++i) o = {o}; return o; })()";
    // clang-format off
    const Case cases[] = {
        {"'echo'", "{f: function () {}}", {{"err", refused + "args.f is a function, which cannot be sent as JSON"}}},
        {"'echo'", "{list: [1, Symbol('s')]}",
         {{"err", refused + "args.list[1] is a Symbol, which cannot be sent as JSON"}}},
        {"'echo'", "{n: 10n}", {{"err", refused + "args.n is a BigInt, which cannot be sent as JSON"}}},
        {"'echo'", "{el: document.body}",
         {{"err", refused + "args.el is a DOM node or window, which cannot be sent as JSON"}}},
        {"'echo'", "{'a b': [window]}",
         {{"err", refused + "args[\"a b\"][0] is a DOM node or window, which cannot be sent as JSON"}}},
        {"'echo'", "(() => { const a = {b: {}}; a.b.back = a; return {a}; })()",
         {{"err", refused + "args.a.b.back refers back to args.a, a cycle that cannot be sent as JSON"}}},
        {"'echo'", deep.c_str(), {{"err", refused + "the arguments nest deeper than 128 levels"}}},
        {"'echo'", "{t: 'a\\uD800b'}",
         {{"err", refused + "the text at args.t holds a lone surrogate, which is not Unicode text"}}},
        {"'echo'", "{['k\\uDC00']: 1}",
         {{"err", refused + "a key in args holds a lone surrogate, which is not Unicode text"}}},
        {"'echo'", "[1, 2]", {{"err", refused + "expected an object, got an array"}}},
        {"'echo'", "5", {{"err", refused + "expected an object, got a number"}}},
        {"42", "{}", {{"err", "invalid command name: expected a string, got a number"}}},
        {"'ec\\uD800ho'", "{}",
         {{"err", "invalid command name \"ec\\ud800ho\": it holds a lone surrogate, which is not Unicode text"}}},
        // The whole name comes back, NUL and all.
        {"'get_config\\u0000x'", "{}", {{"err", std::string("Command get_config\0x not found", 30)}}},
        // What JSON carries goes through: shared objects, dates, undefined members.
        {"'echo'", "(() => { const s = {x: 1}; return {s: [s, s], d: new Date(0), u: undefined}; })()",
         {{"ok", {{"d", "1970-01-01T00:00:00.000Z"}, {"s", {{{"x", 1}}, {{"x", 1}}}}}}}},
        // 128 levels, the argument object included: checked by depth below.
        {"'echo'", deepest.c_str(), {{"ok", "127 nested objects"}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name_js) + " " + c.args_js);
        // clang-format off
        const json got = run(std::string("const timer = setTimeout(() => done({pending: true}), 30000);"
                                         "window.quillmark.invoke(") + c.name_js + ", " + c.args_js + ")"
                             ".then(v => { clearTimeout(timer); done({ok: v}); },"
                             "      e => { clearTimeout(timer); done({err: e.message}); });");
        // clang-format on
        if (c.args_js == deepest) {
            ASSERT_TRUE(got.contains("ok")) << got.dump();
            int depth = 0;
            for (const json* at = &got["ok"]; at->contains("o"); at = &(*at)["o"]) ++depth;
            EXPECT_EQ(depth, 127);
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// Closing the window while answers stream in from workers: the program ends with
// status 0, no answer runs on a worker or meets the window being torn down.
class BridgeExit : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        // The driver starts this script, which starts the program and keeps its status.
        status_ = home_.path() / "exit.status";
        const fs::path wrapper = home_.path() / "shell-fixture";
        std::ofstream(wrapper) << "#!/bin/sh\n\"" << QM_SHELL_FIXTURE << "\" \"$@\"\necho $? > \"" << status_.string()
                               << ".part\"\nmv \"" << status_.string() << ".part\" \"" << status_.string() << "\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        ASSERT_NO_FATAL_FAILURE(start_driver(env(), wrapper.string(), false));
    }

    fs::path status_;
};

TEST_F(BridgeExit, ClosingTheWindowWhileAnswersComeInEndsCleanly) {
    // Two thousand calls whose answers come from workers over four seconds.
    auto fired = driver_->execute(
        "window.__answered = 0;"
        "for (let i = 0; i < 2000; i++) {"
        "  window.quillmark.invoke('later', {ms: 2 * i}).then(() => { window.__answered++; }, () => {});"
        "}"
        "return true;");
    ASSERT_TRUE(fired) << fired.error();
    auto window = find_window(x().display(), kWindowTitle, kEventually);
    ASSERT_TRUE(window);
    // Once the first answers are in, the close lands in the middle of the stream.
    ASSERT_EQ(wait_for("window.__answered >= 100"), json(true));
    // Under heavy load a first request to close is now and then not acted on: ask
    // again, as a user would click again.
    ASSERT_TRUE(eventually(
        [&] {
            close_window(x().display(), window->id);
            return eventually([&] { return fs::exists(status_); }, 2s, 20ms);
        },
        kEventually, 0ms))
        << driver_log();
    EXPECT_EQ(read_text(status_), "0\n") << driver_log();
}

}  // namespace
