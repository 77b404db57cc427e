// The real program in a private X server: its window, its page, the command bridge
// through the real WebKit, and the guards around it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/e2e_test.hpp"
#include "fakes/fake_http_server.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::json;
using namespace qm::e2e;

namespace {

bool wait_for_line(const fs::path& log, const std::string& text) {
    // Written once the program has started and loaded its page: slow on a loaded machine.
    return eventually([&] { return read_text(log).find(text) != std::string::npos; }, kEventually);
}

class ShellApp : public E2eTest {
protected:
    Child launch(std::map<std::string, std::string> env) {
        return Child({QM_E2E_APP}, env, home_.path(), home_.path() / "app.log");
    }
};

TEST_F(ShellApp, WindowHasItsTitleSizeMinimumAndIcon) {
    auto env = home_.env(x().display());
    env["QUILLMARK_STARTUP_PROBE"] = "1";
    Child app = launch(env);
    auto window = find_window(x().display(), kWindowTitle, kEventually);
    ASSERT_TRUE(window) << read_text(home_.path() / "app.log");
    EXPECT_EQ(window->width, 370);
    EXPECT_EQ(window->height, 700);
    EXPECT_EQ(window->min_size, std::make_pair(340, 400));
    EXPECT_FALSE(window->max_size);
    EXPECT_EQ(window->icon_size, std::make_pair(32, 32));
    EXPECT_TRUE(app.running());

    // Closing the window ends the process (once it is up: a close before the loop
    // runs is not what a user can do).
    ASSERT_TRUE(wait_for_line(home_.path() / "app.log", "[startup] page loaded"));
    // Under heavy parallel load a first request is now and then not acted on, so ask
    // again as a user would click again.
    std::optional<int> status;
    eventually(
        [&] {
            if (!close_window(x().display(), window->id)) return false;
            status = app.wait(2s);
            return status.has_value();
        },
        kPromptly, 0ms);
    EXPECT_EQ(status, 0) << read_text(home_.path() / "app.log");
}

TEST_F(ShellApp, NoDisplayEndsWithStatus101AndAMessage) {
    int n = 200;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
    Child app = launch(home_.env(":" + std::to_string(n)));
    EXPECT_EQ(app.wait(kPromptly), 101);
    EXPECT_NE(read_text(home_.path() / "app.log").find("running the application failed"), std::string::npos);
}

TEST_F(ShellApp, EnvironmentFileIsLoadedFromAFolderAbove) {
    // The working folder is home/a/b; ".env.local" sits in home. The page cannot see
    // the environment, so a dotenv-set DISPLAY pointing nowhere proves the file was read.
    fs::create_directories(home_.path() / "a" / "b");
    std::ofstream(home_.path() / ".env.local") << "DISPLAY=:299\n";
    auto env = home_.env(x().display());
    env.erase("DISPLAY");
    Child app({QM_E2E_APP}, env, home_.path() / "a" / "b", home_.path() / "app.log");
    EXPECT_EQ(app.wait(kPromptly), 101);
    EXPECT_NE(read_text(home_.path() / "app.log").find(":299"), std::string::npos);
}

class ShellDriven : public ShellApp {
protected:
    void SetUp() override {
        ShellApp::SetUp();
        // Without waiting for the page's agent: the first test looks at how it is built.
        ASSERT_NO_FATAL_FAILURE(start_driver(env(), QM_E2E_APP, false));
    }

    json invoke(const std::string& name, const std::string& args_js = "{}") { return driver_->invoke(name, args_js); }
};

TEST_F(ShellDriven, BridgeAnswersKnownAndUnknownCommands) {
    EXPECT_EQ(invoke("nope"), json({{"err", "Command nope not found"}}));
    EXPECT_EQ(invoke("getConfig"), json({{"err", "Command getConfig not found"}}));

    // The page builds the agent as it loads (initialize_agent): get_config then
    // answers the agent's settings.
    json config;
    eventually([&] {
        config = invoke("get_config", "{ignored: 1}");
        return config.contains("ok") && config["ok"].is_object() && !config["ok"].value("captureInterval", json()).is_null();
    });
    ASSERT_TRUE(config.contains("ok")) << config.dump();
    json keys = json::array();
    for (const auto& [key, value] : config["ok"].items()) keys.push_back(key);
    keys.push_back(config["ok"]["captureInterval"].dump());
    EXPECT_EQ(keys, json({"captureInterval", "devName", "gpuLayers", "visionModel", "60000"}));

    // With no sign-in stored the page stays on its sign-in screen.
    auto screens = driver_->execute(
        "return [document.getElementById('loginScreen').hidden, document.getElementById('mainApp').hidden];");
    ASSERT_TRUE(screens);
    EXPECT_EQ(*screens, json({false, true}));

    // The page has a title of its own; the window keeps the configured one.
    auto page_title = driver_->execute("return document.title;");
    ASSERT_TRUE(page_title);
    EXPECT_EQ(*page_title, "Quillmark DEV Agent");
    EXPECT_TRUE(find_window(x().display(), kWindowTitle, kPromptly));
}

TEST_F(ShellApp, ReleaseBuildIgnoresAServerOnTheDevelopmentAddress) {
    httplib::Server dev;
    std::atomic<int> hits{0};
    dev.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("<title>dev</title>", "text/html");
    });
    if (!dev.bind_to_port("127.0.0.1", 1420)) GTEST_SKIP() << "port 1420 is taken";
    std::thread serving([&] { dev.listen_after_bind(); });
    ASSERT_TRUE(eventually([&] { return dev.is_running(); }, kPromptly, 10ms));

    auto env = home_.env(x().display());
    env["QUILLMARK_STARTUP_PROBE"] = "1";
    Child app = launch(env);
    EXPECT_TRUE(wait_for_line(home_.path() / "app.log", "[startup] page loaded"));
    EXPECT_EQ(hits.load(), 0);
    dev.stop();
    serving.join();
}

TEST_F(ShellDriven, MalformedMessagesAreAnsweredWithAnError) {
    // Posted past the page-side wrapper; the answer is the text the wrapper reads.
    const char* messages[] = {"42", "{args: {}}", "{name: 7}", "{name: 'get_config', args: 5}", "null",
                              "'not json'", "JSON.stringify({name: 'get_config', args: {t: 'a\\uD800'}})"};
    for (const char* message : messages) {
        SCOPED_TRACE(message);
        // clang-format off
        auto value = driver_->execute_async(
            std::string("const done = arguments[arguments.length - 1];"
                        "window.webkit.messageHandlers.invoke.postMessage(") + message + ")"
            ".then(v => done({ok: v}), e => done({err: e.message}));");
        // clang-format on
        ASSERT_TRUE(value) << value.error();
        // The answer's text comes behind the mark, as the message of the rejection.
        const std::string mark(qm::shell::kAnswerMark);
        ASSERT_TRUE(value->contains("err") && (*value)["err"].is_string()) << value->dump();
        const std::string text = (*value)["err"].get<std::string>();
        ASSERT_EQ(text.rfind(mark, 0), 0u) << text;
        const json answer = json::parse(text.substr(mark.size()));
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"].get<std::string>().rfind("invalid command message: ", 0), 0u) << answer.dump();
    }
}

TEST_F(ShellDriven, PageFilesAreServedFromTheProgram) {
    auto value = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "Promise.all(['/assets/main.js', '/assets/fonts/inter-latin-600-normal.woff2', '/index.html',"
        "  '/assets/vendor/jspdf.umd.min.js', '/assets/missing.js']"
        "  .map(p => fetch(p).then(r => [r.status, r.headers.get('content-type'),"
        "                                r.headers.get('content-security-policy')])))"
        ".then(all => { localStorage.setItem('qm-probe', 'kept'); "
        "  done({all, stored: localStorage.getItem('qm-probe'), url: location.href}); },"
        "  e => done({err: String(e)}));");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ((*value)["url"], "quillmark://app/index.html");
    const json& all = (*value)["all"];
    ASSERT_EQ(all.size(), 5u) << value->dump();
    const std::string policy(qm::shell::kContentSecurityPolicy);
    EXPECT_EQ(all[0], json({200, "text/javascript", policy}));
    EXPECT_EQ(all[1], json({200, "font/woff2", policy}));
    EXPECT_EQ(all[2], json({200, "text/html", policy}));
    EXPECT_EQ(all[3], json({200, "text/javascript", policy}));
    EXPECT_EQ(all[4][0], 404);
    EXPECT_EQ((*value)["stored"], "kept");
}

TEST_F(ShellDriven, OnlyLinksTheUserClicksOpenInTheBrowser) {
    // A stand-in browser opener records what it is asked to open.
    const fs::path opened = home_.path() / "opened.txt";
    {
        std::ofstream script(home_.path() / "bin" / "xdg-open");
        script << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
    }
    fs::permissions(home_.path() / "bin" / "xdg-open", fs::perms::owner_all);

    qm::fakes::FakeHttpServer outside;
    std::atomic<int> hits{0};
    outside.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        res.set_content("<script>window.webkit.messageHandlers.invoke.postMessage({name:'get_config'})</script>",
                        "text/html");
    });
    outside.start();
    const std::string base = outside.base_url();

    // clang-format off
    const std::string setup =
        "document.body.insertAdjacentHTML('beforeend',"
        " '<a id=\"out\" href=\"" + base + "/link\">out</a>"
        "<a id=\"blank\" target=\"_blank\" href=\"" + base + "/blank\">blank</a>"
        "<a id=\"scripted\" href=\"" + base + "/scripted\">scripted</a>"
        "<a id=\"marker\" href=\"" + base + "/marker\">marker</a>"
        "<button id=\"pop\">pop</button>');"
        "document.getElementById('pop').addEventListener('click', () => window.open('" + base + "/popup'));"
        "return true;";
    // clang-format on
    ASSERT_TRUE(driver_->execute(setup));
    // Clicked as a user would: a link and a link to a new window open in the browser;
    // a button whose script opens a window does not.
    for (const char* id : {"#blank", "#pop", "#out"}) {
        auto clicked = driver_->click(id);
        EXPECT_TRUE(clicked) << id << ": " << clicked.error();
    }
    // By script alone, none: a link clicked by a script, a frame, a refresh, an
    // assignment to location.
    // clang-format off
    ASSERT_TRUE(driver_->execute(
        "document.getElementById('scripted').click();"
        "const f = document.createElement('iframe'); f.src = '" + base + "/frame';"
        "document.body.appendChild(f);"
        "const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=" + base + "/refresh';"
        "document.head.appendChild(m);"
        "setTimeout(() => { location.href = '" + base + "/assigned'; }, 50);"
        "return true;"));
    // clang-format on

    // Each dropped navigation is one line on the program's output, naming the origin only.
    const std::string dropped = "[Quillmark] Dropped a navigation away from the app's page, to " + base + "\n";
    auto count_dropped = [&] {
        const std::string log = read_text(home_.path() / "webdriver.log");
        size_t n = 0;
        for (size_t at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return count_dropped() >= 4; })) << driver_log();

    // A last link clicked once all of the above has been decided: what it opens
    // comes after anything else the page could have opened.
    ASSERT_TRUE(driver_->click("#marker"));
    ASSERT_TRUE(eventually([&] { return read_text(opened).find(base + "/marker\n") != std::string::npos; }))
        << read_text(opened);

    auto url = driver_->current_url();
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, "quillmark://app/index.html");
    EXPECT_EQ(hits.load(), 0);
    std::string log = read_text(opened);
    for (const char* path : {"/link", "/blank", "/marker"}) {
        const auto at = log.find(base + path + "\n");
        ASSERT_NE(at, std::string::npos) << path << " in: " << log;
        log.erase(at, base.size() + std::string(path).size() + 1);
    }
    EXPECT_EQ(log, "") << "opened besides the clicked links";
    // The window still serves its own page.
    EXPECT_EQ(invoke("nope"), json({{"err", "Command nope not found"}}));
}

TEST_F(ShellDriven, ClicksWaitForToastsToGoButFailOnAnythingElseInTheWay) {
    // A button at the bottom right under a toast that goes after a moment, as the
    // page's own toasts do; the click lands once it has gone.
    ASSERT_TRUE(driver_->execute(
        "document.body.insertAdjacentHTML('beforeend', '<button id=\"under\" style=\"position:fixed;right:14px;"
        "bottom:14px;width:200px;height:30px;z-index:1\">under</button>');"
        "window.clicks = [];"
        "document.getElementById('under').addEventListener('click',"
        "  () => window.clicks.push(document.querySelectorAll('#toastContainer .toast').length));"
        "document.getElementById('toastContainer').insertAdjacentHTML('beforeend',"
        "  '<div class=\"toast\" style=\"width:280px;height:60px;animation:none\"><span class=\"toast-message\">over</span></div>');"
        "setTimeout(() => document.querySelector('#toastContainer .toast').remove(), 1500);"
        "return true;"));
    auto clicked = driver_->click("#under");
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(page("window.clicks"), json({0}));

    // Anything else over it: an error at once, and no click.
    ASSERT_TRUE(driver_->execute(
        "document.body.insertAdjacentHTML('beforeend', '<div id=\"cover\" style=\"position:fixed;right:0;"
        "bottom:0;width:300px;height:100px;z-index:50;background:#eee\"></div>');"
        "return true;"));
    auto refused = driver_->click("#under");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("element click intercepted"), std::string::npos) << refused.error();
    EXPECT_EQ(page("window.clicks"), json({0}));
}

// SIGTERM (a session's end, a service manager) and SIGINT (Ctrl+C in a terminal).
struct SignalCase {
    const char* name;
    int signum;
    int times;  // sent back to back
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class ShellSignal : public ShellApp, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ShellSignal, ClosesTheWindowAndEndsWithStatus0) {
    const SignalCase& c = GetParam();
    auto env = home_.env(x().display());
    env["QUILLMARK_STARTUP_PROBE"] = "1";
    Child app = launch(env);
    const fs::path log = home_.path() / "app.log";
    ASSERT_TRUE(wait_for_line(log, "[startup] page loaded")) << read_text(log);

    for (int i = 0; i < c.times; ++i) ASSERT_EQ(::kill(app.pid(), c.signum), 0);
    const std::optional<int> status = app.wait(kPromptly);
    ASSERT_TRUE(status.has_value()) << "still running after the signal\n"
                                    << read_text(log);
    // A further signal that comes once the window has gone takes its default action.
    if (c.times == 1) {
        EXPECT_EQ(status, 0) << read_text(log);
    } else {
        EXPECT_TRUE(*status == 0 || *status == 128 + c.signum) << *status << "\n"
                                                               << read_text(log);
    }
    const std::string text = read_text(log);
    const std::string line = std::string("[Quillmark] Received ") + c.name + ": closing the window\n";
    const auto first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "one line only\n"
                                                             << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellSignal,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM, 1}, SignalCase{"SIGINT", SIGINT, 1},
                                           SignalCase{"SIGTERM", SIGTERM, 2}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return std::string(info.param.name) + (info.param.times > 1 ? "Twice" : "");
                         });

TEST_F(ShellApp, AutomationIsRefusedWithoutTheFlag) {
    WebDriver driver(env(), home_.path());
    auto session = driver.start_session(QM_E2E_APP);
    EXPECT_FALSE(session);
}

}  // namespace
