// The agent's roads through the real program: the page's commands reach the local
// store, a whole capture cycle runs against a private X server and a fake model
// server, the model server is started and stopped, a model pull streams its
// progress events to the page, and a capture answers while many pulls run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "e2e/e2e_test.hpp"
#include "fakes/fake_model_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::json;
using namespace qm::e2e;

namespace {

// A "%Y-%m-%d %H:%M:%S" local time as seconds, for comparing two such times.
long long seconds_of(const json& text) {
    std::tm tm{};
    std::istringstream in(text.get<std::string>());
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    EXPECT_FALSE(in.fail()) << text;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm));
}

// An answer's keys as the page received them: each object with its keys in their
// order and every value reduced the same way; an array by its first item; any
// other value by null.
qm::ojson skeleton(const qm::ojson& value) {
    if (value.is_object()) {
        qm::ojson out = qm::ojson::object();
        for (const auto& [key, item] : value.items()) out[key] = skeleton(item);
        return out;
    }
    if (value.is_array()) return value.empty() ? qm::ojson::array() : qm::ojson::array({skeleton(value[0])});
    return nullptr;
}

// A stand-in model server under root/local_llm that notes its start in root/started
// and then keeps running.
void write_noting_model_server(const fs::path& root) {
    write_model_server(root, "echo serving \"$@\"\ntouch '" + (root / "started").string() + "'\nexec sleep 60\n");
}

class AgentFlow : public E2eTest {
protected:
    static void SetUpTestSuite() { start_x("1920x1080x24"); }

    // Starts the program under the driver with extra environment variables.
    void start(const std::map<std::string, std::string>& extra = {}) {
        auto env = E2eTest::env();
        env["QUILLMARK_LLM_URL"] = model_.base_url();
        for (const auto& [name, value] : extra) env[name] = value;
        start_driver(env, QM_E2E_APP);
    }

    json invoke(const std::string& name, const std::string& args_js = "{}") { return driver_->invoke(name, args_js); }

    qm::fakes::FakeModelServer model_;
};

TEST_F(AgentFlow, ReportsAreStoredAndAnsweredAsTodaysHistory) {
    start();
    // The page builds an agent as it loads; a second construction replaces it.
    EXPECT_EQ(invoke("initialize_agent"), json({{"ok", true}}));

    json saved = invoke("save_activity", "{description: 'Wrote the parser', activityType: 'Coding', jiraTicket: 'PROJ-3'}");
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    EXPECT_TRUE(saved["ok"]["id"].is_number_integer());
    EXPECT_EQ(saved["ok"]["synced"], false);

    json history = invoke("get_today_history");
    ASSERT_TRUE(history.contains("ok")) << history.dump();
    ASSERT_EQ(history["ok"]["entries"].size(), 1u);
    EXPECT_EQ(history["ok"]["entries"][0]["ticket"], "PROJ-3");
    // The answer's time is taken as the row is written and the stored one by SQLite:
    // the two may fall on either side of a second's boundary.
    EXPECT_LE(std::abs(seconds_of(history["ok"]["entries"][0]["time"]) - seconds_of(saved["ok"]["timestamp"])), 1)
        << history["ok"]["entries"][0]["time"] << " vs " << saved["ok"]["timestamp"];
    EXPECT_EQ(history["ok"]["total_seconds"], 30);
    EXPECT_EQ(invoke("get_status")["ok"], json({{"isRunning", false}, {"reportsSent", 1}}));

    EXPECT_EQ(invoke("save_activity", "{activityType: 'Coding'}")["err"],
              "invalid args `description` for command `save_activity`: command save_activity missing required key "
              "description");

    const fs::path store = home_.path() / ".local/share/Quillmark/dev-agent.db";
    struct stat st = {};
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AgentFlow, CaptureCycleDescribesTheScreenAndLeavesNoScreenshot) {
    model_.enqueue(qm::fakes::ModelReply::content(
        "APP: Terminal\nWINDOW TITLE: make test\nVISIBLE CONTENT: test output\nCURRENT ACTION: running unit tests\n"
        "CATEGORY: Testing"));
    start();
    json snapshot = invoke("capture_context_snapshot", "{jiraTicket: 'PROJ-9'}");
    ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
    EXPECT_EQ(snapshot["ok"]["category"], "Testing");
    EXPECT_EQ(snapshot["ok"]["metadata"]["task"], "PROJ-9");
    EXPECT_EQ(snapshot["ok"]["vector"], json::array());

    auto requests = model_.chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("TASK CONTEXT: PROJ-9"), std::string::npos);
    EXPECT_NE(requests[0].body.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);

    const fs::path shots = home_.path() / "Desktop" / "quillmark_screenshots_tmp";
    ASSERT_TRUE(fs::exists(shots));
    EXPECT_TRUE(fs::is_empty(shots));

    // With the model server gone the cycle still succeeds, and says why in the log.
    model_.stop();
    json fallback = invoke("capture_context_snapshot");
    ASSERT_TRUE(fallback.contains("ok")) << fallback.dump();
    EXPECT_EQ(fallback["ok"]["description"], "Screen analysis failed. Category: General");
    EXPECT_EQ(fallback["ok"]["category"], "General");
    EXPECT_EQ(read_text(home_.path() / "agent_error.log").rfind("[Agent] AI Analysis Failed: Request failed: ", 0), 0u);
}

TEST_F(AgentFlow, ModelServerStartsReportsHealthAndStops) {
    const fs::path root = home_.path() / "project";
    write_noting_model_server(root);
    start({{"QUILLMARK_PROJECT_ROOT", (root / "apps/agent/build").string()}});

    json started = invoke("start_server");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(invoke("start_server")["ok"]["status"], "already_running");
    json health = invoke("check_ollama");
    ASSERT_TRUE(health.contains("ok")) << health.dump();
    EXPECT_EQ(health["ok"]["online"], true);
    EXPECT_EQ(invoke("stop_server"), json({{"ok", true}}));
}

TEST_F(AgentFlow, ModelPullStreamsOneEventPerLine) {
    write_script(home_.path() / "bin" / "ollama",
                 "[ \"$1\" = pull ] || exit 2\necho pulling manifest\necho 'downloading 50%'\necho success\n");
    start();
    auto value = driver_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.seen = [];"
        "window.quillmark.listen('ollama-progress', e => window.seen.push(e));"
        "window.quillmark.invoke('pull_model', {model: 'qwen3-vl:2b'})"
        ".then(v => done({ok: v}), e => done({err: e.message}));");
    ASSERT_TRUE(value) << value.error();
    ASSERT_TRUE(value->contains("ok")) << value->dump();
    // The last line's event may still be on its way when the answer is in.
    wait_for("window.seen.length >= 3 && window.seen[window.seen.length - 1].status === 'success'");
    EXPECT_EQ(page("window.seen"), json::parse(R"([
        {"status": "pulling manifest", "completed": null, "total": null},
        {"status": "downloading 50%", "completed": null, "total": null},
        {"status": "success", "completed": null, "total": null}])"));

    json refused = invoke("pull_model", "{model: '--insecure'}");
    ASSERT_TRUE(refused.contains("err")) << refused.dump();
}

TEST_F(AgentFlow, ACaptureAnswersWhilePullsHoldOn) {
    // Pulls that run until released, each noting that it started.
    const fs::path marks = home_.path() / "pulls";
    fs::create_directories(marks);
    // clang-format off
    write_script(home_.path() / "bin" / "ollama",
                 "[ \"$1\" = pull ] || exit 2\n"
                 "touch '" + marks.string() + "/started-'\"$2\"\n"
                 "i=0\n"
                 "while [ ! -e '" + (marks / "release").string() + "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n"
                 "echo success\n");
    // clang-format on
    start();
    const unsigned pulls = std::max(8u, std::thread::hardware_concurrency());
    // clang-format off
    auto sent = driver_->execute(
        "window.pulls = [];"
        "for (let i = 0; i < " + std::to_string(pulls) + "; i++)"
        "  window.pulls.push(window.quillmark.invoke('pull_model', {model: 'model-' + i})"
        "    .then(v => ({ok: v}), e => ({err: e.message})));"
        "return true;");
    // clang-format on
    ASSERT_TRUE(sent) << sent.error();
    auto started = [&] {
        unsigned n = 0;
        for (const auto& entry : fs::directory_iterator(marks)) n += entry.path().filename().string().rfind("started-", 0) == 0;
        return n;
    };
    eventually([&] { return started() >= pulls; }, kEventually);
    ASSERT_EQ(started(), pulls);

    json snapshot = invoke("capture_context_snapshot", "{userTask: 'while pulling'}");
    EXPECT_TRUE(snapshot.contains("ok")) << snapshot.dump();

    std::ofstream(marks / "release") << "";
    auto done = driver_->execute_async(
        "const done = arguments[arguments.length - 1]; Promise.all(window.pulls).then(done);");
    ASSERT_TRUE(done) << done.error();
    ASSERT_EQ(done->size(), pulls);
    for (const auto& answer : *done) EXPECT_EQ(answer["ok"]["success"], true) << answer.dump();
}

TEST_F(AgentFlow, AnswersReachThePageWithTheirKeysInWrittenOrder) {
    const fs::path root = home_.path() / "project";
    write_noting_model_server(root);
    for (int i = 0; i < 3; ++i)
        model_.enqueue(qm::fakes::ModelReply::content("APP: Editor\nCURRENT ACTION: editing code\nCATEGORY: Coding"));
    start({{"QUILLMARK_PROJECT_ROOT", (root / "apps/agent/build").string()}});

    struct Case {
        const char* name;
        const char* args;
        int calls;
        const char* keys;  // the skeleton of every answer
    };
    const char* config_keys = R"({"devName":null,"captureInterval":null,"visionModel":null,"gpuLayers":null})";
    const Case cases[] = {
        {"get_config", "{}", 15, config_keys},
        {"initialize_agent", "{}", 1, "null"},
        {"get_config", "{}", 15, config_keys},
        {"get_status", "{}", 15, R"({"isRunning":null,"reportsSent":null})"},
        {"save_activity", "{description: 'Wrote the parser', activityType: 'Coding', jiraTicket: 'PROJ-3'}", 15,
         R"({"id":null,"timestamp":null,"description":null,"activity_type":null,"synced":null})"},
        {"get_today_history", "{}", 15,
         R"({"entries":[{"time":null,"description":null,"category":null,"ticket":null,"duration_seconds":null}],)"
         R"("total_seconds":null,"category_breakdown":[{"category":null,"total_seconds":null,"count":null}],)"
         R"("ticket_breakdown":[{"ticket":null,"total_seconds":null,"count":null}],"date":null})"},
        {"capture_context_snapshot", "{jiraTicket: 'PROJ-3'}", 3,
         R"({"vector":[],"dimension":null,"description":null,"category":null,)"
         R"("metadata":{"task":null,"file":null,"app":null,"branch":null,"language":null}})"},
        {"start_server", "{}", 1, R"({"model":null,"pid":null,"status":null})"},
        {"start_server", "{}", 5, R"({"message":null,"status":null})"},
        {"check_ollama", "{}", 15, R"({"hasVisionModel":null,"installed":null,"models":[null],"online":null})"},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < c.calls; ++i) {
            SCOPED_TRACE(std::string(c.name) + " call " + std::to_string(i + 1));
            const json answer = driver_->invoke_text(c.name, c.args);
            ASSERT_TRUE(answer.contains("ok")) << answer.dump();
            EXPECT_EQ(skeleton(qm::ojson::parse(answer["ok"].get<std::string>())).dump(), c.keys);
        }
    }
    EXPECT_EQ(invoke("stop_server"), json({{"ok", true}}));
}

// The page keeps painting while a command waits: pictures of the window, taken
// while start_server waits for the model server to survive its start, change. A
// loaded machine may paint too seldom to show it within one wait, so the command
// runs again until one wait shows it; a window that stops painting never does.
TEST_F(AgentFlow, WindowKeepsPaintingWhileACommandWaits) {
    const fs::path root = home_.path() / "project";
    write_noting_model_server(root);
    start({{"QUILLMARK_PROJECT_ROOT", (root / "apps/agent/build").string()}});
    auto window = find_window(x().display(), kWindowTitle, kPromptly);
    ASSERT_TRUE(window);

    // A counter that the page redraws 20 times a second, large enough to see.
    ASSERT_TRUE(driver_->execute(
        "const tick = document.createElement('div');"
        "tick.style.cssText = 'position:fixed;top:0;left:0;font:bold 64px sans-serif;background:#fff;z-index:9';"
        "document.body.appendChild(tick);"
        "let n = 0; setInterval(() => { tick.textContent = String(++n); }, 50);"
        "return true;"));

    // The distinct pictures of the window taken until `enough`, or until `busy` says stop.
    auto distinct_pictures = [&](std::size_t enough, const std::function<bool()>& busy) {
        std::set<std::string> pictures;
        int taken = 0;
        eventually(
            [&] {
                if (!busy()) return true;
                if (auto picture = window_picture(x().display(), window->id)) {
                    pictures.insert(std::move(*picture));
                    ++taken;
                }
                return pictures.size() >= enough;
            },
            kEventually, 20ms);
        return std::make_pair(pictures.size(), taken);
    };
    // The counter shows before anything waits.
    ASSERT_GE(distinct_pictures(3, [] { return true; }).first, 3u);

    std::size_t distinct = 0;
    int taken = 0, waits = 0;
    const bool painted = eventually(
        [&] {
            std::error_code ec;
            fs::remove(root / "started", ec);
            auto answered = std::async(std::launch::async, [this] { return invoke("start_server"); });
            auto waiting = [&] { return answered.wait_for(0ms) != std::future_status::ready; };
            // Once the stand-in server has started, start_server waits 2 seconds; only
            // pictures taken from then until it answers count.
            eventually([&] { return fs::exists(root / "started") || !waiting(); }, kEventually, 10ms);
            std::tie(distinct, taken) = distinct_pictures(2, waiting);
            const json started = answered.get();
            ++waits;
            EXPECT_EQ(started["ok"]["status"], "started") << started.dump();
            EXPECT_TRUE(fs::exists(root / "started"));
            EXPECT_EQ(invoke("stop_server"), json({{"ok", true}}));
            return distinct >= 2 || ::testing::Test::HasFailure();
        },
        kEventually, 0ms);
    std::printf("[responsiveness] %zu distinct pictures of %d taken during start_server's wait (wait %d)\n", distinct,
                taken, waits);
    EXPECT_TRUE(painted) << "no wait of " << waits << " showed the window painting";
    EXPECT_GE(distinct, 2u) << "of " << taken << " pictures";
}

}  // namespace
