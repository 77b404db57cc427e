// The page in the real window under a private X server: the sign-in screen, a pasted
// token checked by a fake team backend, the user's picture, Start with a stand-in
// model server, capture cycles described by a fake model, Capture Now, the whole
// description in the feed and the timeline, and bad input shown as text. Each step
// leaves a picture of the window in <build>/e2e-screenshots/, or in QM_SCREENSHOT_DIR
// when that is set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e/e2e_test.hpp"
#include "e2e/page_backend.hpp"
#include "fakes/fake_model_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::json;
using namespace qm::e2e;

namespace {

// A loopback port that counts the connections made to it and closes each at once:
// the user's picture points here, so the page's request for it is seen and goes no
// further (no TLS is spoken, so the picture fails to load).
class PictureHost {
public:
    PictureHost() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("picture host: cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd waiting{fd_, POLLIN, 0};
                if (::poll(&waiting, 1, 50) <= 0) continue;
                if (int connection = ::accept(fd_, nullptr, nullptr); connection >= 0) {
                    ++connections_;
                    ::close(connection);
                }
            }
        });
    }
    ~PictureHost() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    int connections() const { return connections_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Where each line of the first feed item's description (or of the first timeline
// item's) stands: "shown" when it lies inside its box, which clips nothing.
std::string placed_lines_script(const std::string& selector) {
    return "const desc = document.querySelector(" + json(selector).dump() +
           ");"
           "const node = desc.firstChild; const own = desc.getBoundingClientRect();"
           "const lines = ['APP:', 'WINDOW TITLE:', 'VISIBLE CONTENT:', 'FILES OR URLS:', 'CURRENT ACTION:',"
           " 'PROGRESS:', 'NEXT STEP:'].map(name => {"
           "  const at = node.data.indexOf(name);"
           "  if (at < 0) return name + ' missing';"
           "  const range = document.createRange(); range.setStart(node, at); range.setEnd(node, at + name.length);"
           "  const box = range.getBoundingClientRect();"
           "  return box.height > 0 && box.top >= own.top - 1 && box.bottom <= own.bottom + 1 ? 'shown'"
           "    : name + ' outside its box ' + JSON.stringify([box.top, box.bottom, own.top, own.bottom]); });"
           "return desc.scrollHeight > desc.clientHeight + 1 ? lines.concat(['clipped']) : lines;";
}

const json kSevenShown = json::array({"shown", "shown", "shown", "shown", "shown", "shown", "shown"});

class PageFlow : public E2eTest {
protected:
    static void SetUpTestSuite() { start_x("1280x800x24"); }

    void SetUp() override {
        E2eTest::SetUp();
        const fs::path root = home_.path() / "project";
        write_model_server(root, "exec sleep 120\n");

        auto env = E2eTest::env();
        env["QUILLMARK_LLM_URL"] = model_.base_url();
        env["QUILLMARK_PROJECT_ROOT"] = (root / "apps/agent/build").string();
        for (const auto& [name, value] : backend_.environment()) env[name] = value;
        backend_.set_picture(picture_url_);
        ASSERT_NO_FATAL_FAILURE(start_driver(env, QM_E2E_APP));
    }

    // Into QM_SCREENSHOT_DIR when set (docs/screenshots for the README), else the build.
    void shoot(const std::string& name) {
        const char* dir = std::getenv("QM_SCREENSHOT_DIR");
        const fs::path folder = dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(QM_BINARY_DIR) / "e2e-screenshots";
        // Two frames: the window has painted what the page now holds.
        driver_->execute_async("const done = arguments[arguments.length - 1];"
                               "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
        auto saved = driver_->screenshot(folder / (name + ".png"));
        EXPECT_TRUE(saved) << saved.error();
    }

    void sign_in_with_token(const std::string& token) {
        ASSERT_TRUE(driver_->click("#toggleManualLogin"));
        ASSERT_TRUE(driver_->type("#manualCodeInput", token));
        ASSERT_TRUE(driver_->click("#manualLoginBtn"));
    }

    PictureHost pictures_;
    const std::string picture_url_ = pictures_.url("/avatars/ada.png");
    PageBackend backend_;
    qm::fakes::FakeModelServer model_;
};

TEST_F(PageFlow, SignInScreenThenPastedTokenSignIn) {
    EXPECT_EQ(text("loginTitle"), "Quillmark Agent");
    EXPECT_EQ(text("loginSubtitle"), "Sign in to start tracking");
    EXPECT_EQ(wait_for("document.fonts.check('600 14px Inter') && document.fonts.status === 'loaded'"), json(true));
    shoot("sign_in");
    ASSERT_TRUE(driver_->execute("window.__violations = [];"
                                 "document.addEventListener('securitypolicyviolation',"
                                 " e => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));"
                                 "return true;"));

    // A token the backend does not know: the error toast, and the entry stays usable.
    sign_in_with_token("not-a-token");
    json refused = wait_for("(t => t && t.classList.contains('toast-error') && t.querySelector('.toast-message').textContent)"
                            "(document.querySelector('#toastContainer .toast:last-child'))");
    ASSERT_TRUE(refused.is_string()) << refused.dump() << " newest toast: " << newest_toast();
    EXPECT_EQ(refused.get<std::string>().rfind("Login Failed: ", 0), 0u) << refused;
    EXPECT_EQ(wait_for("!document.getElementById('manualLoginBtn').disabled"), json(true));
    EXPECT_EQ(text("manualLoginBtn"), "Login with Code");

    const std::string token = backend_.access_token();
    ASSERT_TRUE(driver_->execute("document.getElementById('manualCodeInput').value = ''; return true;"));
    ASSERT_TRUE(driver_->type("#manualCodeInput", "  " + token + " "));
    ASSERT_TRUE(driver_->click("#manualLoginBtn"));
    EXPECT_EQ(wait_for("!document.getElementById('mainApp').hidden"), json(true));
    EXPECT_EQ(wait_for("document.getElementById('statInterval').textContent === '60s'"), json(true));
    EXPECT_EQ(wait_for_text("userName", "Ada Lovelace"), "Ada Lovelace");
    EXPECT_EQ(wait_for_text("userEmail", "ada@example.com"), "ada@example.com");
    EXPECT_EQ(wait_for_text("userInitial", "A"), "A");
    // The picture is an https address: the page asks for it and its content policy
    // lets it go. Its host here speaks no TLS, so the load fails and the initial stays.
    EXPECT_TRUE(eventually([&] { return pictures_.connections() > 0; })) << driver_log();
    EXPECT_EQ(page("document.getElementById('userAvatar').getAttribute('src')"), json(picture_url_));
    EXPECT_EQ(wait_for("document.getElementById('userAvatar').complete"), json(true));
    EXPECT_EQ(page("document.getElementById('userAvatar').hidden"), json(true));
    EXPECT_EQ(page("window.__violations"), json::array());
    EXPECT_EQ(wait_for("document.querySelectorAll('#toastContainer .toast').length === 0"), json(true));
    shoot("main_signed_in");

    // The sign-in survives a reload of the page.
    ASSERT_TRUE(driver_->execute("location.reload(); return true;"));
    EXPECT_EQ(wait_for("document.readyState === 'complete' && !document.getElementById('mainApp').hidden"), json(true));
    EXPECT_EQ(wait_for_text("userName", "Ada Lovelace"), "Ada Lovelace");
}

TEST_F(PageFlow, StartRunsCyclesAndCaptureNowAddsOne) {
    model_.enqueue(qm::fakes::ModelReply::content(
        "APP: Editor\nWINDOW TITLE: parser.cpp - quillmark\nVISIBLE CONTENT: a tokenizer and its unit tests\n"
        "FILES OR URLS: src/parser.cpp, tests/unit/parser_test.cpp\n"
        "CURRENT ACTION: writing the <b>tokenizer</b> & its tests <img src=x onerror=\"window.__x=1\">\n"
        "PROGRESS: two of the tests fail\nNEXT STEP: handle escapes inside strings\nCATEGORY: Coding"));
    const std::string token = backend_.access_token();
    sign_in_with_token(token);
    ASSERT_EQ(wait_for("!document.getElementById('mainApp').hidden"), json(true));

    // The real WebKit reads the native side's local times as local times.
    auto hours = driver_->execute("return new Date('2026-12-17 05:30:00').getHours();");
    ASSERT_TRUE(hours);
    EXPECT_EQ(*hours, 5);

    ASSERT_TRUE(driver_->execute("const s = document.getElementById('jiraSelect'); s.value = 'General';"
                                 "s.dispatchEvent(new Event('change')); return true;"));
    ASSERT_TRUE(driver_->click("#startBtn"));
    EXPECT_EQ(wait_for("document.getElementById('statStatus').textContent === 'On'", kEventually), json(true));
    EXPECT_EQ(wait_for("document.getElementById('statSent').textContent === '1'", kEventually), json(true));
    EXPECT_EQ(wait_for_text("ollamaStatus", "Local Server Ready"), "Local Server Ready");
    EXPECT_EQ(*driver_->execute("return document.getElementById('setupOverlay').hidden;"), json(true));

    json first = *driver_->execute(
        "const item = document.querySelector('#activityList .feed-item');"
        "return {desc: item.querySelector('.feed-desc').textContent, category: item.querySelector('.feed-category').textContent,"
        " user: item.querySelector('.feed-meta strong').textContent, ticket: item.querySelector('.ticket').textContent,"
        " time: item.querySelector('.feed-time').textContent,"
        " elements: document.querySelectorAll('#activityList b, #activityList img').length, x: window.__x === undefined};");
    EXPECT_NE(first["desc"].get<std::string>().find("<b>tokenizer</b>"), std::string::npos) << first;
    EXPECT_EQ(first["category"], "Coding");
    EXPECT_EQ(first["user"], "Ada Lovelace");
    EXPECT_EQ(first["ticket"], "General");
    EXPECT_EQ(first["elements"], 0);
    EXPECT_EQ(first["x"], true);
    EXPECT_TRUE(std::regex_search(first["time"].get<std::string>(), std::regex("^\\d{1,2}:\\d{2}:\\d{2}"))) << first;
    // Every line of the description template stands in the item, none cut off.
    EXPECT_EQ(page("(() => {" + placed_lines_script("#activityList .feed-item .feed-desc") + "})()"), kSevenShown);

    ASSERT_EQ(model_.chat_requests().size(), 1u);
    EXPECT_NE(model_.chat_requests()[0].body.find("TASK CONTEXT: General"), std::string::npos);

    // Capture Now: one more cycle at once.
    model_.enqueue(qm::fakes::ModelReply::content(
        "APP: Browser\nWINDOW TITLE: Pull request 42\nVISIBLE CONTENT: a diff\nCURRENT ACTION: reviewing a pull request\n"
        "CATEGORY: CodeReview"));
    ASSERT_TRUE(driver_->execute("const s = document.getElementById('jiraSelect'); s.value = '';"
                                 "s.dispatchEvent(new Event('change')); return true;"));
    ASSERT_TRUE(driver_->click("#captureBtn"));
    EXPECT_EQ(wait_for("document.getElementById('statSent').textContent === '2'", kEventually), json(true));
    EXPECT_EQ(wait_for("document.getElementById('captureBtn').textContent === '📸 Capture Now'"), json(true));
    json second = *driver_->execute(
        "const item = document.querySelector('#activityList .feed-item');"
        "return [item.querySelector('.feed-category').textContent, item.querySelector('.ticket') === null];");
    EXPECT_EQ(second, json({"CodeReview", true}));
    // Both are stored.
    EXPECT_EQ(driver_->invoke("get_today_history")["ok"]["entries"].size(), 2u);

    model_.enqueue(qm::fakes::ModelReply::content(
        "APP: Terminal\nWINDOW TITLE: make test\nVISIBLE CONTENT: test output\nCURRENT ACTION: running the unit tests\n"
        "CATEGORY: Testing"));
    ASSERT_TRUE(driver_->click("#captureBtn"));
    EXPECT_EQ(wait_for("document.getElementById('statSent').textContent === '3'", kEventually), json(true));
    // Every item has its height in the real WebKit too.
    auto heights = driver_->execute(
        "return Array.from(document.querySelectorAll('#activityList .feed-item')).map(i => i.offsetHeight > 30);");
    ASSERT_TRUE(heights);
    EXPECT_EQ(*heights, json({true, true, true}));
    EXPECT_EQ(wait_for("document.querySelectorAll('#toastContainer .toast').length === 0"), json(true));
    ASSERT_TRUE(driver_->execute("window.scrollTo(0, document.body.scrollHeight); return true;"));
    shoot("main_feed");

    // Stop: monitoring off, the server stopped.
    ASSERT_TRUE(driver_->click("#stopBtn"));
    EXPECT_EQ(wait_for("document.getElementById('statStatus').textContent === 'Off'"), json(true));
}

// An answer near the model's 800 tokens: the feed shows its first 900 characters, the
// timeline all of it.
TEST_F(PageFlow, TheTimelineShowsALongAnswerWhole) {
    std::string answer;
    for (const char* name : {"APP", "WINDOW TITLE", "VISIBLE CONTENT", "FILES OR URLS", "CURRENT ACTION", "PROGRESS",
                             "NEXT STEP"}) {
        answer += std::string(name) + ":";
        for (int i = 0; i < 13; ++i) answer += " the " + std::string(name) + " part, said at length;";
        answer += "\n";
    }
    answer += "CATEGORY: Coding";
    ASSERT_GT(answer.size(), 3400u);
    ASSERT_LT(answer.size(), 3700u);
    model_.enqueue(qm::fakes::ModelReply::content(answer));
    sign_in_with_token(backend_.access_token());
    ASSERT_EQ(wait_for("!document.getElementById('mainApp').hidden"), json(true));
    ASSERT_TRUE(driver_->click("#captureBtn"));
    EXPECT_EQ(wait_for("document.getElementById('statSent').textContent === '1'", kEventually), json(true));
    json feed = page("document.querySelector('#activityList .feed-desc').textContent");
    ASSERT_TRUE(feed.is_string()) << feed;
    EXPECT_EQ(feed.get<std::string>().size(), 900u + 3u) << feed;

    json entries = driver_->invoke("get_today_history")["ok"]["entries"];
    ASSERT_EQ(entries.size(), 1u) << entries;
    const std::string stored = entries[0]["description"].get<std::string>();
    EXPECT_GT(stored.size(), 3400u);
    EXPECT_EQ(wait_for("document.querySelectorAll('#toastContainer .toast').length === 0"), json(true));
    ASSERT_TRUE(driver_->click("#historyBtn"));
    EXPECT_EQ(wait_for("document.querySelectorAll('#historyBody .timeline-item').length === 1"), json(true));
    EXPECT_EQ(page("document.querySelector('#historyBody .timeline-desc').textContent"), json(stored));
    EXPECT_EQ(page("(() => {" + placed_lines_script("#historyBody .timeline-desc") + "})()"), kSevenShown);
    ASSERT_TRUE(driver_->execute("document.querySelector('#historyBody .timeline-desc').scrollIntoView(); return true;"));
    shoot("history_long_answer");
}

TEST_F(PageFlow, FailuresLeaveThePageUsable) {
    const std::string token = backend_.access_token();
    sign_in_with_token(token);
    ASSERT_EQ(wait_for("!document.getElementById('mainApp').hidden"), json(true));

    // A team code the backend refuses: the status line and the toast carry the text.
    ASSERT_TRUE(driver_->type("#teamCodeInput", "<i>NOPE</i>"));
    ASSERT_TRUE(driver_->click("#joinTeamBtn"));
    json status = wait_for("document.getElementById('teamStatus').textContent.startsWith('Failed to join: ') &&"
                           " document.getElementById('teamStatus').textContent");
    ASSERT_TRUE(status.is_string()) << status;
    EXPECT_EQ(*driver_->execute("return document.querySelectorAll('#teamStatus i').length;"), 0);
    EXPECT_EQ(wait_for("!document.getElementById('joinTeamBtn').disabled"), json(true));

    // The model server answers nonsense: the cycle still succeeds with the fallback.
    model_.enqueue(qm::fakes::ModelReply::status_only(500, "broken"));
    ASSERT_TRUE(driver_->click("#captureBtn"));
    EXPECT_EQ(wait_for("document.getElementById('statSent').textContent === '1'", kEventually), json(true));
    EXPECT_EQ(wait_for("document.getElementById('captureBtn').textContent === '📸 Capture Now'"), json(true));

    // Sign-out returns to the sign-in screen.
    ASSERT_TRUE(driver_->click("#logoutBtn"));
    EXPECT_EQ(wait_for("!document.getElementById('loginScreen').hidden"), json(true));
}

}  // namespace
