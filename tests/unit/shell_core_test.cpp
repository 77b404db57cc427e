#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/navigation.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_recovery.hpp"
#include "shell/rendering.hpp"
#include "support/files.hpp"

namespace fs = std::filesystem;
using qm::json;
using qm::ojson;
using qm::Result;
using qm::testing::slurp;

namespace {

// ------------------------------------------------------------------ assets

TEST(PageAssets, EveryPageFileIsCarriedAndUnpacksToItsBytes) {
    const fs::path page = fs::path(QM_SOURCE_DIR) / "page";
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(page)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string path = "/" + fs::relative(entry.path(), page).generic_string();
        SCOPED_TRACE(path);
        const auto* asset = qm::shell::find_asset(path);
        ASSERT_NE(asset, nullptr);
        auto bytes = qm::shell::unpack(*asset);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, slurp(entry.path()));
    }
    // Plus the library files from node_modules, each under its listed path.
    std::ifstream list(fs::path(QM_SOURCE_DIR) / "config" / "page_vendor.txt");
    std::string line;
    while (std::getline(list, line)) {
        if (!line.starts_with('/')) continue;
        std::istringstream fields(line);
        std::string served, source;
        fields >> served >> source;
        SCOPED_TRACE(served);
        const fs::path file = fs::path(QM_SOURCE_DIR) / "node_modules" / source;
        ASSERT_TRUE(fs::exists(file)) << "run npm ci";
        ++files;
        const auto* asset = qm::shell::find_asset(served);
        ASSERT_NE(asset, nullptr);
        auto bytes = qm::shell::unpack(*asset);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, slurp(file));
    }
    EXPECT_EQ(qm::shell::page_assets().size(), files);
}

TEST(PageAssets, ThePageCarriesTheContentPolicyThatIsServedWithIt) {
    const auto* index = qm::shell::find_asset("/index.html");
    ASSERT_NE(index, nullptr);
    auto html = qm::shell::unpack(*index);
    ASSERT_TRUE(html) << html.error();
    const std::string meta = "content=\"" + std::string(qm::shell::kContentSecurityPolicy) + "\"";
    EXPECT_NE(html->find("http-equiv=\"Content-Security-Policy\""), std::string::npos);
    EXPECT_NE(html->find(meta), std::string::npos) << meta;
    // Scripts only from the app's own files; from other origins only images over
    // https (the user's picture), nothing else.
    const std::string policy(qm::shell::kContentSecurityPolicy);
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
    const std::string pictures = "img-src 'self' data: https:;";
    const auto at = policy.find(pictures);
    ASSERT_NE(at, std::string::npos) << policy;
    const std::string rest = policy.substr(0, at) + policy.substr(at + pictures.size());
    EXPECT_EQ(rest.find("http"), std::string::npos) << rest;
    EXPECT_EQ(rest.find('*'), std::string::npos) << rest;
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
}

TEST(PageAssets, RequestPathsMapToAssets) {
    struct Case {
        const char* request;
        const char* served;  // nullptr: none
    };
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index.html?x=1#top", "/index.html"},
        {"/assets/main.js", "/assets/main.js"},
        {"/assets/missing.js", nullptr},
        {"/assets/", nullptr},
        {"index.html", nullptr},
        {"/../page/index.html", nullptr},
        {"/INDEX.HTML", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto* asset = qm::shell::find_asset(c.request);
        if (c.served == nullptr) {
            EXPECT_EQ(asset, nullptr);
        } else {
            ASSERT_NE(asset, nullptr);
            EXPECT_STREQ(asset->path, c.served);
        }
    }
}

TEST(PageAssets, DamagedStreamIsAnErrorNotACrash) {
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    const qm::shell::EmbeddedAsset damaged{"/x.js", junk, sizeof junk, 100};
    auto bytes = qm::shell::unpack(damaged);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "damaged embedded file /x.js");
}

TEST(PageAssets, MimeTypes) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/main.js", "text/javascript"},
        {"/assets/chunk.MJS", "text/javascript"},
        {"/assets/styles.css", "text/css"},
        {"/assets/data.json", "application/json"},
        {"/assets/main.js.map", "application/json"},
        {"/logo.svg", "image/svg+xml"},
        {"/icon.png", "image/png"},
        {"/fonts/DejaVuSans.ttf", "font/ttf"},
        {"/fonts/a.woff2", "font/woff2"},
        {"/favicon.ico", "image/vnd.microsoft.icon"},
        {"/README", "application/octet-stream"},
        {"/dir.v2/file", "application/octet-stream"},
        {"/archive.bin", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        EXPECT_EQ(qm::shell::mime_type_for(path), type) << path;
    }
}

TEST(PageAssets, WindowIconIs32By32Rgba) {
    const auto icon = qm::shell::window_icon();
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    EXPECT_EQ(icon.rgba.size(), 4096u);
    // The corner is transparent, the middle of the picture is not.
    EXPECT_EQ(icon.rgba[3], 0);
    EXPECT_EQ(icon.rgba[(16 * 32 + 4) * 4 + 3], 255);
}

// ------------------------------------------------------------------ configuration

TEST(GeneratedConfig, HoldsTheIdentityWindowIconsAndPermissions) {
    const auto config = qm::shell::generated_config();
    EXPECT_EQ(config.identifier, "ai.quillmark.agent");
    EXPECT_EQ(config.product_name, "Quillmark Agent");
    EXPECT_EQ(config.version, "0.1.0");
#ifdef QM_DEV_SERVER_BUILD
    EXPECT_EQ(config.dev_address, "http://127.0.0.1:1420/");
#else
    EXPECT_EQ(config.dev_address, "");  // release builds never use the development address
#endif
    EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
    for (const auto& icon : config.icons) EXPECT_TRUE(fs::exists(fs::path(QM_SOURCE_DIR) / icon)) << icon;

    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.page, "index.html");
    EXPECT_EQ(config.window.title, "Quillmark AI - Developer Productivity Agent");
    EXPECT_EQ(config.window.width, 370);
    EXPECT_EQ(config.window.height, 700);
    EXPECT_EQ(config.window.min_width, 340);
    EXPECT_EQ(config.window.min_height, 400);
    EXPECT_FALSE(config.window.centered);

    ASSERT_EQ(config.permissions.size(), 1u);
    const auto& set = config.permissions[0];
    EXPECT_EQ(set.windows, std::vector<std::string>{"main"});
    EXPECT_EQ(set.grants, std::vector<std::string>{"core:default"});
    EXPECT_EQ(set.core_default_groups,
              (std::vector<std::string>{"app", "event", "image", "menu", "path", "resources", "tray",
                                        "webview", "window"}));
}

// ------------------------------------------------------------------ bridge routing

TEST(AppAddress, OnlyTheAppsOwnPage) {
    struct Case {
        const char* uri;
        const char* dev;
        bool ours;
    };
    const Case cases[] = {
        {"quillmark://app/index.html", "", true},
        {"quillmark://app/", "", true},
        {"quillmark://app.evil/index.html", "", false},
        {"quillmark://other/index.html", "", false},
        {"https://example.com/", "", false},
        {"http://127.0.0.1:1420/", "", false},
        {"http://127.0.0.1:1420/", "http://127.0.0.1:1420/", true},
        {"http://127.0.0.1:14200/", "http://127.0.0.1:1420/", false},
        {"about:blank", "", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qm::shell::is_app_address(c.uri, c.dev), c.ours) << c.uri << " dev " << c.dev;
    }
}

// Records the answers a call receives.
struct Answers {
    std::vector<Result<ojson>> got;
    qm::Reply deliver() {
        return [this](Result<ojson> r) { got.push_back(std::move(r)); };
    }
    std::string only_error() const {
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1 || got[0]) return "<no single error>";
        return got[0].error();
    }
};

qm::shell::Commands stand_in(std::function<bool(qm::Call&)> body) {
    return {[body](qm::Call call) { return body(call); },
            [](const std::string& name) { return "Command " + name + " not found"; }};
}

constexpr const char* kPage = "quillmark://app/index.html";

TEST(Dispatch, MessagesThatAreNotCallsGetAnError) {
    int calls = 0;
    auto commands = stand_in([&](qm::Call& call) {
        ++calls;
        call.reply(ojson(true));
        return true;
    });
    const std::string deep_args = std::string(qm::shell::kMaxArgsDepth, '[') + std::string(qm::shell::kMaxArgsDepth, ']');
    const std::pair<std::string, const char*> cases[] = {
        {"42", "invalid command message: expected an object with a string name"},
        {"null", "invalid command message: expected an object with a string name"},
        {"[\"get_config\"]", "invalid command message: expected an object with a string name"},
        {"{\"args\":{}}", "invalid command message: expected an object with a string name"},
        {"{\"name\":7}", "invalid command message: expected an object with a string name"},
        {"{\"name\":\"x\",\"args\":5}", "invalid command message: the arguments of x must be an object"},
        {"{\"name\":\"x\",\"args\":[1]}", "invalid command message: the arguments of x must be an object"},
        // Not JSON (a lone surrogate included): the reader's own words say why.
        {"", "invalid command message: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', "
             "'{', or a literal"},
        {"{\"name\":\"x\"", "invalid command message: parse error at line 1, column 12: syntax error while parsing object - unexpected end of "
                            "input; expected '}'"},
        {R"({"name":"get_config","args":{"t":"a\ud800"}})",
         "invalid command message: parse error at line 1, column 42: syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF "
         "must be followed by U+DC00..U+DFFF; last read: '\"a\\ud800\"'"},
        // Nesting is refused before any reader recurses into it.
        {"{\"name\":\"x\",\"args\":{\"a\":" + deep_args + "}}",
         "invalid command message: the arguments nest deeper than 128 levels"},
    };
    for (const auto& [message, error] : cases) {
        Answers answers;
        qm::shell::dispatch_message(message, kPage, "", commands, answers.deliver(), nullptr);
        EXPECT_EQ(answers.only_error(), error) << message;
    }
    EXPECT_EQ(calls, 0);
}

TEST(Dispatch, ArgumentsUpToTheDepthLimitAndBracketsInTextPass) {
    int calls = 0;
    auto commands = stand_in([&](qm::Call& call) {
        ++calls;
        call.reply(ojson(true));
        return true;
    });
    const std::size_t inner = qm::shell::kMaxArgsDepth - 1;  // below the argument object itself
    const std::string deepest = std::string(inner, '[') + std::string(inner, ']');
    const std::string messages[] = {
        "{\"name\":\"x\",\"args\":{\"a\":" + deepest + "}}",
        "{\"name\":\"x\",\"args\":{\"a\":\"" + std::string(500, '[') + "\\\"{\"}}",
    };
    for (const auto& message : messages) {
        Answers answers;
        qm::shell::dispatch_message(message, kPage, "", commands, answers.deliver(), nullptr);
        ASSERT_EQ(answers.got.size(), 1u);
        EXPECT_TRUE(answers.got[0]) << answers.got[0].error();
    }
    EXPECT_EQ(calls, 2);
}

TEST(Dispatch, TheWholeNameReachesTheHandlerAndTheNotFoundText) {
    const std::string name("get_config\0x", 12);
    std::string seen;
    auto commands = stand_in([&](qm::Call& call) {
        seen = call.name;
        return false;
    });
    Answers answers;
    qm::shell::dispatch_message(R"({"name":"get_config\u0000x"})", kPage, "", commands, answers.deliver(), nullptr);
    EXPECT_EQ(seen, name);
    EXPECT_EQ(answers.only_error(), "Command " + name + " not found");
}

TEST(ReplyText, ValuesKeepTheirWrittenOrderAndErrorsTravelWhole) {
    ojson ordered = ojson::object();
    ordered["zeta"] = 1;
    ordered["alpha"] = ojson{{"y", true}, {"b", nullptr}};
    const struct {
        Result<ojson> result;
        std::string text;
    } cases[] = {
        {ordered, R"({"ok":{"zeta":1,"alpha":{"y":true,"b":null}}})"},
        {ojson(nullptr), R"({"ok":null})"},
        {ojson("é"), "{\"ok\":\"é\"}"},
        {qm::fail(std::string("Command get_config\0x not found", 30)),
         R"({"error":"Command get_config\u0000x not found"})"},
        {qm::fail("bad \xff byte"), "{\"error\":\"bad \xEF\xBF\xBD byte\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(qm::shell::reply_text(c.result), c.text);
}

// Answers cross to the page as the message of the reply's rejection, a C string:
// the page-side script must know the mark, and no answer text may hold a NUL.
TEST(ReplyText, ThePageSideScriptKnowsTheAnswerMarkAndNoTextHoldsANul) {
    const std::string script = qm::shell::kPageBridgeScript;
    EXPECT_NE(script.find("var ANSWER_MARK = '" + std::string(qm::shell::kAnswerMark) + "';"), std::string::npos);
    for (const auto& result : {Result<ojson>(ojson(std::string("a\0b", 3))),
                               Result<ojson>(qm::fail(std::string("x\0y", 3)))}) {
        EXPECT_EQ(qm::shell::reply_text(result).find('\0'), std::string::npos);
    }
}

TEST(Dispatch, ArgumentsReachTheHandler) {
    json seen;
    std::string seen_name;
    auto commands = stand_in([&](qm::Call& call) {
        seen = call.args;
        seen_name = call.name;
        call.reply(ojson(nullptr));
        return true;
    });
    const std::pair<const char*, json> cases[] = {
        {"{\"name\":\"get_config\"}", json::object()},
        {"{\"name\":\"get_config\",\"args\":null}", json::object()},
        {"{\"name\":\"save\",\"args\":{\"b\":1,\"a\":[true]}}", {{"a", {true}}, {"b", 1}}},
    };
    for (const auto& [message, args] : cases) {
        Answers answers;
        qm::shell::dispatch_message(message, kPage, "", commands, answers.deliver(), nullptr);
        ASSERT_EQ(answers.got.size(), 1u) << message;
        EXPECT_TRUE(answers.got[0]);
        EXPECT_EQ(seen, args) << message;
    }
    EXPECT_EQ(seen_name, "save");
}

TEST(Dispatch, OutsidePagesAreRefused) {
    bool called = false;
    auto commands = stand_in([&](qm::Call& call) {
        called = true;
        call.reply(ojson(true));
        return true;
    });
    for (const char* uri : {"https://example.com/", "", "about:blank", "quillmark://evil/index.html"}) {
        Answers answers;
        qm::shell::dispatch_message(R"({"name":"get_config"})", uri, "", commands, answers.deliver(), nullptr);
        EXPECT_EQ(answers.only_error(), "commands are answered only for the app's own page") << uri;
    }
    EXPECT_FALSE(called);

    Answers dev;
    qm::shell::dispatch_message(R"({"name":"get_config"})", "http://127.0.0.1:1420/", "http://127.0.0.1:1420/",
                                commands, dev.deliver(), nullptr);
    ASSERT_EQ(dev.got.size(), 1u);
    EXPECT_TRUE(dev.got[0]);
}

TEST(Dispatch, EveryCallIsAnsweredExactlyOnce) {
    struct Case {
        const char* name;
        std::function<bool(qm::Call&)> body;
        Result<ojson> expected;
    };
    const Case cases[] = {
        {"unknown", [](qm::Call&) { return false; }, qm::fail("Command unknown not found")},
        {"answers_then_disowns",
         [](qm::Call& call) {
             call.reply(ojson(1));
             return false;
         },
         ojson(1)},
        {"twice",
         [](qm::Call& call) {
             call.reply(ojson(1));
             call.reply(qm::fail("late"));
             return true;
         },
         ojson(1)},
        {"throws", [](qm::Call&) -> bool { throw std::runtime_error("boom"); },
         qm::fail("Command throws failed: boom")},
        {"throws_int", [](qm::Call&) -> bool { throw 7; }, qm::fail("Command throws_int failed")},
        {"answers_then_throws",
         [](qm::Call& call) -> bool {
             call.reply(ojson("done"));
             throw std::runtime_error("after");
         },
         ojson("done")},
        {"drops", [](qm::Call&) { return true; },
         qm::fail("Command drops ended without an answer")},
        {"error", [](qm::Call& call) {
             call.reply(qm::fail("Agent not initialized"));
             return true;
         },
         qm::fail("Agent not initialized")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Answers answers;
        qm::shell::dispatch_message(json({{"name", c.name}}).dump(), kPage, "", stand_in(c.body),
                                    answers.deliver(), nullptr);
        ASSERT_EQ(answers.got.size(), 1u);
        EXPECT_EQ(answers.got[0], c.expected);
    }
}

TEST(Dispatch, AnswerFromAWorkerThreadAndDropOnAWorker) {
    std::vector<std::thread> workers;
    auto commands = stand_in([&](qm::Call& call) {
        if (call.name == "worker") {
            workers.emplace_back([reply = call.reply] { reply(ojson("from worker")); });
        } else {
            workers.emplace_back([reply = call.reply] { (void)reply; });  // let go of it there
        }
        return true;
    });
    Answers answered, dropped;
    qm::shell::dispatch_message(R"({"name":"worker"})", kPage, "", commands, answered.deliver(), nullptr);
    qm::shell::dispatch_message(R"({"name":"lost"})", kPage, "", commands, dropped.deliver(), nullptr);
    for (auto& w : workers) w.join();
    ASSERT_EQ(answered.got.size(), 1u);
    EXPECT_EQ(answered.got[0], ojson("from worker"));
    EXPECT_EQ(dropped.only_error(), "Command lost ended without an answer");
}

}  // namespace

namespace {

// ------------------------------------------------------------------ rendering

TEST(Rendering, SoftwareGlIsToldFromTheEnvironmentAndTheRenderNode) {
    struct Case {
        const char* what;
        qm::shell::GlHints hints;
        bool software;
    };
    // clang-format off
    const Case cases[] = {
        {"a GPU's render node", {"", "", true}, false},
        {"no render node", {"", "", false}, true},
        {"software forced", {"1", "", true}, true},
        {"software forced with a word", {"true", "", true}, true},
        {"software forced in capitals", {"YES", "", true}, true},
        {"software turned off", {"0", "", true}, false},
        {"software turned off with a word", {"false", "", true}, false},
        {"software turned off in capitals", {"NO", "", true}, false},
        {"software turned off, no render node", {"0", "", false}, true},
        {"llvmpipe chosen", {"", "llvmpipe", true}, true},
        {"softpipe chosen", {"", "softpipe", true}, true},
        {"swrast chosen", {"", "swrast", true}, true},
        {"a GPU's Gallium driver chosen", {"", "radeonsi", true}, false},
        {"a GPU's Gallium driver, software forced", {"1", "iris", true}, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(qm::shell::software_gl(c.hints), c.software) << c.what;
    }
}

// ------------------------------------------------------------------ navigation

TEST(Navigation, OnlyLinksTheUserClicksLeaveForTheBrowser) {
    using qm::shell::NavigationVerdict;
    struct Case {
        const char* what;
        qm::shell::Navigation navigation;
        const char* dev;
        NavigationVerdict verdict;
    };
    const char* web = "https://example.com/page";
    // clang-format off
    const Case cases[] = {
        {"the app's page", {kPage}, "", NavigationVerdict::Load},
        {"the app's page, clicked", {kPage, false, true, true}, "", NavigationVerdict::Load},
        {"the app's page in a new window", {kPage, true, true, true}, "", NavigationVerdict::Drop},
        {"the development page", {"http://127.0.0.1:1420/", false, false, false}, "http://127.0.0.1:1420/",
         NavigationVerdict::Load},
        {"a clicked link", {web, false, true, true}, "", NavigationVerdict::OpenInBrowser},
        {"a clicked link to a new window", {web, true, true, true}, "", NavigationVerdict::OpenInBrowser},
        {"a clicked mail link", {"mailto:a@example.com", false, true, true}, "", NavigationVerdict::OpenInBrowser},
        {"a clicked link in capitals", {"HTTP://EXAMPLE.COM/", false, true, true}, "",
         NavigationVerdict::OpenInBrowser},
        {"a link a script clicked", {web, false, true, false}, "", NavigationVerdict::Drop},
        {"a redirect after a click", {web, false, true, true, true}, "", NavigationVerdict::Drop},
        {"a script setting location", {web, false, false, false}, "", NavigationVerdict::Drop},
        {"a frame or a refresh", {web, false, false, false}, "", NavigationVerdict::Drop},
        {"a window a clicked button opens", {web, true, false, true}, "", NavigationVerdict::Drop},
        {"a clicked link to a file", {"file:///etc/passwd", false, true, true}, "", NavigationVerdict::Drop},
        {"a clicked link to data", {"data:text/html,hi", false, true, true}, "", NavigationVerdict::Drop},
        {"a clicked link to another scheme", {"quillmark://evil/", false, true, true}, "", NavigationVerdict::Drop},
        {"about:blank", {"about:blank"}, "", NavigationVerdict::Drop},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(qm::shell::judge_navigation(c.navigation, c.dev), c.verdict) << c.what;
    }
}

TEST(Navigation, TheDroppedLineNamesTheOriginOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://example.com/path?token=secret#frag", "https://example.com"},
        {"http://user:pass@127.0.0.1:8080/x", "http://127.0.0.1:8080"},
        {"HTTPS://Example.com", "https://Example.com"},
        {"data:text/html,<b>secret</b>", "data:"},
        {"about:blank", "about:"},
        {"no scheme here", "an address without a scheme"},
        {"http://bad\nhost/", "http://bad?host"},
    };
    for (const auto& [uri, origin] : cases) {
        EXPECT_EQ(qm::shell::dropped_navigation_line(uri),
                  std::string("[Quillmark] Dropped a navigation away from the app's page, to ") + origin)
            << uri;
    }
}

// ------------------------------------------------------------------ web process ends

TEST(WebProcessEnds, TheThirdEndWithinAMinuteIsTheLastThePageComesBackFrom) {
    struct Case {
        const char* what;
        std::vector<long> at_ms;  // the ends, in milliseconds from the first
        const char* verdicts;     // R: load the page again, G: give up
    };
    const Case cases[] = {
        {"one end", {0}, "R"},
        {"two quick ends", {0, 100}, "RR"},
        {"three quick ends", {0, 100, 200}, "RRG"},
        {"three ends just within a minute", {0, 30000, 59999}, "RRG"},
        {"the first end a minute old when the third comes", {0, 30000, 60000}, "RRR"},
        {"an end every 40 s, for ever", {0, 40000, 80000, 120000, 160000}, "RRRRR"},
        {"nothing more after giving up, however late", {0, 1, 2, 600000}, "RRGG"},
        {"two ends, a long calm, then three quick ones", {0, 1, 100000, 100001, 100002}, "RRRRG"},
    };
    for (const auto& c : cases) {
        qm::shell::WebProcessEnds ends;
        const auto start = qm::shell::WebProcessEnds::Clock::now();
        std::string got;
        for (long at : c.at_ms) {
            const bool reload = ends.note_end(start + std::chrono::milliseconds(at)) == qm::shell::WebProcessVerdict::Reload;
            got += reload ? 'R' : 'G';
        }
        EXPECT_EQ(got, c.verdicts) << c.what;
    }
}

TEST(WebProcessEnds, TheLineSaysWhyAndWhatFollows) {
    using qm::shell::WebProcessVerdict;
    EXPECT_EQ(qm::shell::web_process_end_line("it crashed or was killed", WebProcessVerdict::Reload),
              "[Quillmark] The page's web process ended (it crashed or was killed): loading the page again");
    EXPECT_EQ(qm::shell::web_process_end_line("it went over its memory limit", WebProcessVerdict::GiveUp),
              "[Quillmark] The page's web process ended (it went over its memory limit): it ended 3 times within "
              "60 seconds, so the page is not loaded again");
}

TEST(WebProcessEnds, MonitoringIsOnOnlyWhenTheStatusSaysSo) {
    const std::pair<Result<ojson>, bool> cases[] = {
        {ojson::parse(R"({"isRunning":true,"reportsSent":3})"), true},
        {ojson::parse(R"({"isRunning":false,"reportsSent":0})"), false},
        {ojson::parse(R"({"isRunning":"true"})"), false},
        {ojson::parse(R"({"reportsSent":1})"), false},
        {ojson::parse(R"([true])"), false},
        {ojson(nullptr), false},
        {qm::fail("Command get_status failed"), false},
    };
    for (const auto& [status, on] : cases) {
        EXPECT_EQ(qm::shell::monitoring_is_on(status), on) << (status ? status->dump() : status.error());
    }
}

TEST(PageRestore, ThePageIsToldOnceLoadedAndAnsweredWhenMonitoringWasOnOrStillResuming) {
    // Each step: b = the web process ended, t/f = a status answer (on/off), o = a load of
    // the page started, l = the page loaded; the page's calls: s = start_monitoring,
    // x = stop_monitoring, c = check_ollama (any other command).
    struct Case {
        const char* what;
        const char* steps;
        const char* told;  // after each step: whether the page is told now ('1') or not ('0')
    };
    const Case cases[] = {
        {"answer, then load", "btl", "001"},
        {"load, then answer", "blt", "001"},
        {"monitoring was off", "bfl", "000"},
        {"a load with nothing ended", "l", "0"},
        {"told once only", "btll", "0010"},
        {"an answer without an end", "tl", "00"},
        {"ended again before loading: the earlier on stays", "btbfl", "00001"},
        {"ended again before its answers came", "bbftl", "00001"},
        {"loaded, ended again, then both answers", "blbftl", "000001"},
        {"ended during the resumed Start: told again, though the fresh agent says off", "botlbofl", "00010001"},
        {"the resumed Start checks the server, then ends: told again", "botlccbofl", "0001000001"},
        {"ended during the resumed Start twice in a row", "botlboflbofl", "000100010001"},
        {"ended after the page confirmed: the answer decides, on", "botlsbotl", "000100001"},
        {"ended after the page confirmed: the answer decides, off", "botlsbofl", "000100000"},
        {"ended after the user stopped", "botlxbofl", "000100000"},
        {"stopped while the page was being restored", "botxl", "00000"},
        {"a reload after a told resume starts with monitoring off", "botlobofl", "000100000"},
        {"a reload with nothing told changes nothing", "obotl", "00001"},
        {"a confirmation without a resume changes nothing", "sbotl", "00001"},
    };
    for (const auto& c : cases) {
        qm::shell::PageRestore restore;
        std::string told;
        for (const char* step = c.steps; *step != '\0'; ++step) {
            if (*step == 'b') restore.begin();
            if (*step == 't' || *step == 'f') restore.status_answered(*step == 't');
            if (*step == 'o') restore.load_started();
            if (*step == 'l') restore.page_loaded();
            if (*step == 's') restore.command_called("start_monitoring");
            if (*step == 'x') restore.command_called("stop_monitoring");
            if (*step == 'c') restore.command_called("check_ollama");
            told += restore.take_resume() ? '1' : '0';
        }
        EXPECT_EQ(told, c.told) << c.what;
    }
}

}  // namespace
