// Whole browser sign-ins against the fake services: start_auth opens the stand-in
// browser, which follows the provider's pages to the listener on 127.0.0.1:12345,
// and the page's command get_auth_session then answers the record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/session.hpp"
#include "auth/sign_in.hpp"
#include "app/app.hpp"
#include "e2e/eventually.hpp"
#include "fakes/fake_browser.hpp"
#include "fakes/fake_http_server.hpp"
#include "oauth/pkce.hpp"
#include "process/process.hpp"
#include "unit/sign_in_fixture.hpp"

namespace qm::auth {
namespace {

using fakes::Peer;
using qm::testing::ScopedEnv;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Standard output goes to a file for the length of a test, so that the lines of
// the listener threads can be read while they run.
class StdoutFile {
public:
    explicit StdoutFile(std::string path) : path_(std::move(path)) {
        std::fflush(stdout);
        saved_ = dup(1);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutFile() {
        std::fflush(stdout);
        dup2(saved_, 1);
        ::close(saved_);
    }
    std::string text() const {
        std::fflush(stdout);
        return read_file(path_);
    }

private:
    std::string path_;
    int saved_;
};

using qm::e2e::eventually;

class SignInFlow : public qm::testing::SignInTest {
protected:
    qm::testing::TempDir bin;
    std::string browser_log = (bin.path() / "browser.log").string();
    std::unique_ptr<ScopedEnv> path_env, log_env, mode_env;
    std::unique_ptr<StdoutFile> out;

    void SetUp() override {
        SignInTest::SetUp();
        std::filesystem::create_symlink(QM_FAKE_BROWSER, bin.path() / "xdg-open");
        const char* path = std::getenv("PATH");
        path_env = std::make_unique<ScopedEnv>("PATH", bin.str() + ":" + (path ? path : "/usr/bin:/bin"));
        log_env = std::make_unique<ScopedEnv>("FAKE_BROWSER_LOG", browser_log);
        mode_env = std::make_unique<ScopedEnv>("FAKE_BROWSER_MODE", "follow");
        out = std::make_unique<StdoutFile>((bin.path() / "stdout.txt").string());
    }
    void TearDown() override {
        std::string printed = out->text();
        out.reset();
        // Failure messages went to the file too: show them.
        if (HasFailure()) std::fprintf(stderr, "%s\nbrowser log:\n%s\n", printed.c_str(), read_file(browser_log).c_str());
        // No token, code or verifier of any sign-in ever reaches the output.
        for (const auto& secret : fakes.state().issued_token_values())
            EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in:\n"
                                                               << printed;
        for (const auto& secret : secrets) EXPECT_EQ(printed.find(secret), std::string::npos) << secret << " in:\n"
                                                                                              << printed;
    }

    void browser_mode(const char* mode) {
        mode_env.reset();  // restores the old value first
        mode_env = std::make_unique<ScopedEnv>("FAKE_BROWSER_MODE", mode);
    }

    // The start's verifier and state join the values that must never be printed.
    std::string start(const std::string& provider) {
        std::string answer = call("start_auth", ojson{{"provider", provider}}.dump());
        auto pending = get_oauth_state();
        if (pending.verifier && *pending.verifier != "supabase") secrets.push_back(*pending.verifier);
        if (pending.expected_state) secrets.push_back(*pending.expected_state);
        return answer;
    }

    bool browser_said(const std::string& text) {
        return eventually([&] { return read_file(browser_log).find(text) != std::string::npos; });
    }

    bool port_free() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(12345);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
        ::close(fd);
        return ok;
    }

    std::vector<std::string> secrets;

    // The address the stand-in browser was asked to open first ("open <url>").
    std::string first_opened() {
        std::string log = read_file(browser_log);
        auto at = log.find("open ");
        return at == std::string::npos ? std::string() : log.substr(at + 5, log.find('\n', at) - at - 5);
    }
};

bool have_chromium() { return access("/usr/bin/chromium", X_OK) == 0; }

// Debian's Chromium, headless with a fresh profile, loads url and what it leads to,
// and answers the DOM it ended on.
std::string chromium_dom(const std::string& url) {
    qm::testing::TempDir profile;
    std::string dom = (profile.path() / "dom.html").string();
    std::string command = "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
                          "--disable-background-networking --disable-component-update --disable-sync "
                          "--user-data-dir=" +
                          (profile.path() / "profile").string() + " --virtual-time-budget=10000 --dump-dom '" + url +
                          "' >'" + dom + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return "chromium failed: " + command;
    return read_file(dom);
}

TEST_F(SignInFlow, JiraSignInEndToEnd) {
    EXPECT_EQ(start("jira"), R"("Browser opened for jira login")");
    ASSERT_TRUE(browser_said("status 200 <!DOCTYPE html>")) << read_file(browser_log);
    EXPECT_NE(read_file(browser_log).find("Login Successful!"), std::string::npos);
    EXPECT_EQ(call("get_auth_session"),
              R"({"user":{"id":"u-1","email":"ada@example.com","display_name":"Ada Lovelace",)"
              R"("avatar_url":"https://avatars.example/ada.png","provider":"jira"},"access_token":")" +
                  *config_value("jira_access_token") + R"(","refresh_token":")" + *config_value("jira_refresh_token") +
                  R"(","provider":"jira"})");
    EXPECT_EQ(config_value("jira_cloud_id"), "site-1");
    EXPECT_TRUE(eventually([&] { return port_free(); }));

    // The authorization address: its parameters in order, then the audience.
    auto asked = fakes.state().authorize_requests();
    ASSERT_EQ(asked.size(), 1u);
    std::vector<std::string> names;
    for (const auto& [name, value] : asked[0].params) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "state", "code_challenge",
                                               "code_challenge_method", "redirect_uri", "scope", "audience"}));
    EXPECT_EQ(asked[0].params[6].second, "read:jira-work read:jira-user offline_access read:me");
    EXPECT_EQ(asked[0].params[7].second, "127.0.0.1");
    EXPECT_NE(asked[0].target.find("&scope=read%3Ajira-work+read%3Ajira-user+offline_access+read%3Ame&audience="),
              std::string::npos)
        << asked[0].target;

    // The pending sign-in is spent; the tasks are there.
    EXPECT_FALSE(get_oauth_state().verifier);
    EXPECT_TRUE(call("fetch_jira_tasks").starts_with(R"([{"key":"QM-2")"));
    std::string printed = out->text();
    EXPECT_NE(printed.find("[Auth] Listening for callback on 12345...\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[Auth] Saved Jira cloud_id: site-1\n[Auth] Jira-specific tokens saved for jira compatibility\n"),
              std::string::npos)
        << printed;
}

TEST_F(SignInFlow, LinearSignInEndToEnd) {
    EXPECT_EQ(start("linear"), R"("Browser opened for linear login")");
    ASSERT_TRUE(browser_said("Login Successful!")) << read_file(browser_log);
    auto session = parse_auth_session(*config_value("auth_session"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->provider, "linear");
    EXPECT_EQ(session->user.id, "u-1");
    EXPECT_EQ(session->user.display_name, "Ada Lovelace");
    EXPECT_EQ(config_value("jira_access_token"), std::nullopt);
    auto asked = fakes.state().authorize_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].params.back(), (std::pair<std::string, std::string>{"scope", "read issues:create"}));
    EXPECT_TRUE(call("fetch_linear_tasks").starts_with(R"([{"id":"lin-1")"));
}

TEST_F(SignInFlow, GoogleSignInThroughTheBackendsCode) {
    browser_mode("record");
    EXPECT_EQ(start("google"), R"("Browser opened for google login via Supabase")");
    auto pending = get_oauth_state();
    ASSERT_TRUE(pending.verifier);
    EXPECT_EQ(pending.provider, "google");
    // The redirect address is exactly the registered one: the backend's allow-list
    // (set as the README says) lets it through, where anything added would send the
    // code to the project's Site URL. The challenge is the start's own.
    const std::string asked = "/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2Flocalhost%3A12345%2Fcallback"
                              "&code_challenge=" +
                              oauth::s256_challenge(*pending.verifier) + "&code_challenge_method=s256";
    ASSERT_TRUE(browser_said("open " + fakes.base_url() + asked)) << read_file(browser_log);

    auto visit = fakes::browse(fakes.base_url() + asked);
    EXPECT_NE(visit.body.find("Login Successful!"), std::string::npos) << visit.body;
    ASSERT_EQ(visit.addresses.size(), 2u);
    EXPECT_TRUE(visit.addresses[1].starts_with("http://localhost:12345/callback?code=")) << visit.addresses[1];
    auto session = parse_auth_session(*config_value("auth_session"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->provider, "google");
    EXPECT_EQ(session->user.provider, "google");
    EXPECT_EQ(session->user.display_name, "Ada Lovelace");
    EXPECT_TRUE(session->refresh_token);
    EXPECT_EQ(call("is_logged_in"), "true");
    EXPECT_EQ(fakes.state().requests_to("/auth/v1/token")[0].target, "/auth/v1/token?grant_type=pkce");
    EXPECT_TRUE(eventually([&] { return port_free(); }));
    std::string printed = out->text();
    EXPECT_NE(printed.find("[Auth] Opening Supabase OAuth URL: " + fakes.base_url() + asked + "\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("[Auth] Listening for Supabase callback on 12345...\n"), std::string::npos) << printed;
}

// A code signs in once: the same redirect played again after the sign-in (for a
// later start) is refused by the backend and stores nothing.
TEST_F(SignInFlow, AGoogleCodeIsRefusedTheSecondTime) {
    browser_mode("record");
    start("google");
    ASSERT_TRUE(browser_said("open "));
    const std::string url = first_opened();
    auto first = fakes::browse(url);
    ASSERT_NE(first.body.find("Login Successful!"), std::string::npos) << first.body;
    const std::string stored = *config_value("auth_session");
    ASSERT_TRUE(eventually([&] { return port_free(); }));

    start("google");
    auto replayed = fakes::browse(first.addresses.back());
    EXPECT_EQ(replayed.status, 200);
    EXPECT_EQ(replayed.body,
              "Error: Token exchange failed: The team backend refused the code (404 Not Found: flow_state_not_found)");
    EXPECT_EQ(config_value("auth_session"), stored);
    EXPECT_FALSE(port_free());
    EXPECT_TRUE(get_oauth_state().verifier);
}

// The fallback when the browser cannot reach the listener: the address the sign-in
// ended on, pasted into the page, completes the waiting start.
TEST_F(SignInFlow, ThePastedAddressOfAGoogleSignInSignsIn) {
    browser_mode("record");
    start("google");
    ASSERT_TRUE(browser_said("open "));
    const std::string url = first_opened();
    httplib::Client backend("127.0.0.1", fakes.port());
    auto authorized = backend.Get(url.substr(fakes.base_url().size()));
    ASSERT_TRUE(authorized);
    std::string ended_on = authorized->get_header_value("Location");
    ASSERT_TRUE(ended_on.starts_with("http://localhost:12345/callback?code=")) << ended_on;

    std::string answer = call("login_with_code", ojson{{"code", ended_on}}.dump());
    ASSERT_TRUE(answer.starts_with(R"({"user":{"id":"u-1",)")) << answer;
    EXPECT_EQ(config_value("auth_session"), answer);
    EXPECT_EQ(parse_auth_session(answer)->provider, "google");
    // The browser's redirect, should it come after all, signs in no one a second time.
    httplib::Client listener("127.0.0.1", 12345);
    listener.set_read_timeout(std::chrono::seconds(20));
    auto late = listener.Get(ended_on.substr(std::string("http://localhost:12345").size()));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body.find("Login Successful!"), std::string::npos) << late->body;
    EXPECT_EQ(config_value("auth_session"), answer);
}

// The same sign-in in a real browser: the backend's page, its redirect with the code,
// the exchange and the success page.
TEST_F(SignInFlow, GoogleSignInInARealBrowser) {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    qm::testing::TempDir profile;
    std::string opener = (bin.path() / "xdg-open").string();
    std::filesystem::remove(opener);
    // clang-format off
    std::ofstream(opener) << "#!/bin/bash\n"
                             "# Like a user, open the address once the app listens.\n"
                             "for i in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/12345) 2>/dev/null && break; sleep 0.1; done\n"
                             "exec /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
                             "--disable-background-networking --disable-component-update --disable-sync "
                             "--user-data-dir=" + profile.str() + " --virtual-time-budget=10000 --dump-dom \"$1\" >\"$FAKE_BROWSER_LOG\" 2>/dev/null\n";
    // clang-format on
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

    EXPECT_EQ(start("google"), R"("Browser opened for google login via Supabase")");
    // A real browser starting on a loaded machine: give it the long deadline.
    ASSERT_TRUE(eventually([&] { return config_value("auth_session").has_value(); }, qm::e2e::kEventually))
        << read_file(browser_log);
    ASSERT_TRUE(browser_said("Login Successful!")) << read_file(browser_log);
    auto session = parse_auth_session(*config_value("auth_session"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->provider, "google");
    EXPECT_EQ(session->user.email, "ada@example.com");
    EXPECT_TRUE(session->refresh_token);
    EXPECT_TRUE(eventually([&] { return port_free(); }));
}

TEST_F(SignInFlow, WrongStateStoresNothingAndTheListenerWaits) {
    browser_mode("tamper-state");
    start("jira");
    ASSERT_TRUE(browser_said("status 200 Error: Invalid OAuth state")) << read_file(browser_log);
    EXPECT_EQ(config_value("auth_session"), std::nullopt);
    EXPECT_EQ(config_value("jira_access_token"), std::nullopt);
    EXPECT_FALSE(port_free());
    // The same start still completes with the right state.
    const std::string url = first_opened();
    auto visit = fakes::browse(url);
    EXPECT_NE(visit.body.find("Login Successful!"), std::string::npos) << visit.body;
}

TEST_F(SignInFlow, BusyPortGivesUpAfterFiveAttempts) {
    ASSERT_TRUE(eventually([&] { return port_free(); }));  // an earlier test's listener is closing
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;  // connections of earlier tests may linger in TIME_WAIT
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(12345);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    browser_mode("record");
    EXPECT_EQ(start("jira"), R"("Browser opened for jira login")");
    ASSERT_TRUE(eventually([&] { return out->text().find("[Auth] Could not bind") != std::string::npos; }));
    std::string printed = out->text();
    std::string expected;
    for (int i = 1; i <= 5; ++i) expected += "[Auth] Port 12345 busy (attempt " + std::to_string(i) + "), retrying...\n";
    expected += "[Auth] Could not bind port 12345 after 5 attempts\n";
    EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    ::close(holder);
}

TEST_F(SignInFlow, TwoStartsInARowOnlyTheLatestCompletes) {
    browser_mode("record");
    start("jira");
    std::string first_state = *get_oauth_state().expected_state;
    start("jira");
    std::string second_state = *get_oauth_state().expected_state;
    ASSERT_TRUE(eventually([&] {
        std::string log = read_file(browser_log);
        return std::count(log.begin(), log.end(), '\n') == 2;
    }));
    // The two stand-in browsers run side by side: tell their addresses apart by state.
    std::istringstream lines(read_file(browser_log));
    std::string line, stale_url, latest_url;
    while (std::getline(lines, line)) {
        if (line.find("state=" + first_state) != std::string::npos) stale_url = line.substr(5);
        if (line.find("state=" + second_state) != std::string::npos) latest_url = line.substr(5);
    }
    ASSERT_FALSE(stale_url.empty());
    ASSERT_FALSE(latest_url.empty());
    auto stale = fakes::browse(stale_url);
    EXPECT_EQ(stale.body, "Error: Invalid OAuth state");
    auto latest = fakes::browse(latest_url);
    EXPECT_NE(latest.body.find("Login Successful!"), std::string::npos) << latest.body;
    EXPECT_TRUE(parse_auth_session(*config_value("auth_session")));
}

TEST_F(SignInFlow, AnAbandonedGoogleSignInNeverBlocksAJiraSignIn) {
    browser_mode("record");
    start("google");
    ASSERT_TRUE(eventually([&] { return out->text().find("Listening for Supabase callback") != std::string::npos; }));
    browser_mode("follow");
    start("jira");
    ASSERT_TRUE(browser_said("Login Successful!")) << read_file(browser_log) << out->text();
    EXPECT_EQ(parse_auth_session(*config_value("auth_session"))->provider, "jira");
    EXPECT_EQ(out->text().find("busy"), std::string::npos);
}

TEST_F(SignInFlow, ProviderErrorRedirects) {
    // The code flow leaves an error redirect unanswered and keeps waiting.
    fakes.state().set_authorize_error(Peer::Atlassian, "access_denied");
    start("jira");
    ASSERT_TRUE(browser_said("status 500 ")) << read_file(browser_log);
    EXPECT_FALSE(port_free());
    // The Google listener answers it and keeps waiting: anyone could send the same.
    fakes.state().set_authorize_error(Peer::Backend, "access_denied");
    start("google");
    ASSERT_TRUE(browser_said("status 200 Auth Error: access_denied - The user denied access")) << read_file(browser_log);
    EXPECT_FALSE(port_free());
    EXPECT_EQ(get_oauth_state().provider, "google");
    EXPECT_EQ(config_value("auth_session"), std::nullopt);
}

TEST_F(SignInFlow, DirectJiraFlowStoresOnlyTheJiraKeys) {
    const std::string before =
        R"({"user":{"id":"g","email":"","display_name":"G","avatar_url":null,"provider":"google"},"access_token":"a","refresh_token":null,"provider":"google"})";
    exec("INSERT INTO config (key, value) VALUES ('auth_session', '" + before + "')");
    EXPECT_EQ(call("start_jira_oauth"), R"("Browser opened. Please authorize.")");
    ASSERT_TRUE(browser_said("status 200 Success! You can close this tab and return to Quillmark."))
        << read_file(browser_log);
    EXPECT_EQ(call("get_auth_session"), before);
    EXPECT_TRUE(config_value("jira_access_token"));
    EXPECT_EQ(config_value("jira_cloud_id"), "site-1");
    EXPECT_TRUE(eventually([&] { return port_free(); }));
    auto asked = fakes.state().authorize_requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].params.back().first, "scope");
    EXPECT_NE(out->text().find("Listening for Jira Callback on 12345...\n"), std::string::npos);
}

TEST_F(SignInFlow, StartRefusals) {
    auto pending_before = get_oauth_state();
    EXPECT_EQ(start("Google"), "error: Unknown provider");
    {
        ScopedEnv no_id("VITE_JIRA_CLIENT_ID", "");
        EXPECT_EQ(start("jira"), "error: Missing client ID for jira");
    }
    EXPECT_EQ(get_oauth_state().verifier, pending_before.verifier);
    ScopedEnv no_path("PATH", "/nonexistent");
    EXPECT_EQ(start("google"), "error: Failed to open browser: No such file or directory");
    EXPECT_EQ(get_oauth_state().provider, std::optional<std::string>("google"));
    EXPECT_EQ(get_oauth_state().verifier.value_or("").size(), 43u);
    EXPECT_EQ(start("linear"), "error: No such file or directory");
}

// A page of another origin that the user has open while a Google sign-in waits sends
// the browser to the redirect address: with a fragment holding its own tokens (by
// location.href, location.assign or a meta refresh), or with the code of a sign-in
// it started itself. None of it stores anything or ends the start, whose own
// sign-in then completes in the same browser.
TEST_F(SignInFlow, RedirectsThatAnotherPagePlantsSignInNoOne) {
    if (!have_chromium()) GTEST_SKIP() << "chromium is not installed";
    browser_mode("record");
    EXPECT_EQ(start("google"), R"("Browser opened for google login via Supabase")");
    const std::string real_start = first_opened();
    ASSERT_FALSE(real_start.empty()) << read_file(browser_log);
    const auto pending = get_oauth_state();

    // What the other page has: tokens of its own person, and a code of its own start.
    fakes.state().add_user({"u-evil", "mallory@example.com", "Mallory", std::nullopt, std::nullopt});
    auto tokens = fakes.state().issue_tokens(Peer::Backend, "u-evil");
    const std::string fragment = "#access_token=" + tokens.access_token + "&expires_in=3600&refresh_token=" +
                                 tokens.refresh_token + "&token_type=bearer";
    fakes.state().set_login_user(Peer::Backend, "u-evil");
    httplib::Client backend("127.0.0.1", fakes.port());
    auto others = backend.Get("/auth/v1/authorize?provider=google&redirect_to=http%3A%2F%2Flocalhost%3A12345%2Fcallback"
                              "&code_challenge=" +
                              oauth::s256_challenge("a-verifier-that-the-other-page-keeps-to-itself") +
                              "&code_challenge_method=s256");
    fakes.state().set_login_user(Peer::Backend, "u-1");
    ASSERT_TRUE(others);
    const std::string others_redirect = others->get_header_value("Location");
    ASSERT_TRUE(others_redirect.starts_with("http://localhost:12345/callback?code=")) << others_redirect;

    const std::string callback = "http://localhost:12345/callback";
    fakes::FakeHttpServer other_origin;
    // clang-format off
    struct Page {
        const char* name;
        std::string html;
        const char* shown;
    } pages[] = {
        {"href", "<script>location.href = '" + callback + fragment + "';</script>", "Login failed - no sign-in code received"},
        {"assign", "<script>location.assign('" + callback + fragment + "');</script>", "Login failed - no sign-in code received"},
        {"meta", "<meta http-equiv=\"refresh\" content=\"0;url=" + callback + fragment + "\">", "Login failed - no sign-in code received"},
        {"code", "<script>location.href = '" + others_redirect + "';</script>", "bad_code_verifier"},
    };
    // clang-format on
    for (const auto& page : pages) {
        other_origin.server().Get(std::string("/") + page.name, [html = page.html](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!DOCTYPE html><html><body>" + html + "</body></html>", "text/html");
        });
    }
    other_origin.start();
    ASSERT_TRUE(eventually([&] { return out->text().find("Listening for Supabase callback") != std::string::npos; }));
    for (const auto& page : pages) {
        std::string dom = chromium_dom(other_origin.base_url() + "/" + page.name);
        EXPECT_NE(dom.find(page.shown), std::string::npos) << page.name << ": " << dom;
        EXPECT_EQ(dom.find("Login Successful!"), std::string::npos) << page.name << ": " << dom;
        EXPECT_EQ(config_value("auth_session"), std::nullopt) << page.name;
        EXPECT_EQ(get_oauth_state().verifier, pending.verifier) << page.name;
        EXPECT_FALSE(port_free()) << page.name;
    }

    // The user's own sign-in: the backend's page, its redirect, the exchange.
    std::string dom = chromium_dom(real_start);
    EXPECT_NE(dom.find("Login Successful!"), std::string::npos) << dom;
    auto session = parse_auth_session(config_value("auth_session").value_or(""));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user.id, "u-1");
    EXPECT_EQ(session->user.email, "ada@example.com");
    EXPECT_NE(session->access_token, tokens.access_token);
    EXPECT_TRUE(eventually([&] { return port_free(); }));
}

// Google, whose opener is slow, then Linear in the same tick: one start at a time,
// in call order, so Linear is what is pending when both have answered and its
// redirect reaches its own listener and exchange. Meanwhile other commands go on.
TEST_F(SignInFlow, SlowGoogleStartThenLinearLeavesLinearPending) {
    std::string opener = (bin.path() / "xdg-open").string();
    std::string release = (bin.path() / "release").string();
    std::string google_pid = (bin.path() / "google.pid").string();
    std::filesystem::remove(opener);
    // clang-format off
    std::ofstream(opener) << "#!/bin/sh\n"
                             "case \"$1\" in\n"
                             "  *provider=google*) echo $$ > '" + google_pid + "'\n"
                             "    while [ ! -e '" + release + "' ] && [ -d '" + bin.str() + "' ]; do sleep 0.05; done ;;\n"
                             "  *) echo \"open $1\" >> '" + browser_log + "' ;;\n"
                             "esac\n";
    // clang-format on
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

    // Each answer, as a line of the browser log, so its order with the openers shows.
    // The answers may come after a failed check has ended the test: they own their state.
    struct Answers {
        std::mutex mutex;
        std::map<std::string, std::string> by_args;
        bool has(const std::string& args) {
            std::lock_guard lock(mutex);
            return by_args.contains(args);
        }
        std::string of(const std::string& args) {
            std::lock_guard lock(mutex);
            return by_args[args];
        }
    };
    auto answers = std::make_shared<Answers>();
    auto send = [&](const std::string& name, const std::string& args) {
        Call call_{name, json::parse(args),
                   [answers, args, log = browser_log](Result<ojson> result) {
                       std::string text = result ? result->dump() : "error: " + result.error();
                       std::ofstream(log, std::ios::app) << "answered " << args << " " << text << "\n";
                       std::lock_guard lock(answers->mutex);
                       answers->by_args[args] = text;
                   },
                   [](const std::string&, const ojson&) {}};
        ASSERT_TRUE(app::handle_command(app, std::move(call_)));
    };
    const std::string google = R"({"provider":"google"})";
    const std::string linear = R"({"provider":"linear"})";
    send("start_auth", google);
    send("start_auth", linear);

    // While the Google start waits for its opener, the page's other commands answer.
    ASSERT_TRUE(eventually([&] { return read_file(google_pid).ends_with("\n"); }));
    send("get_auth_session", "{}");
    ASSERT_TRUE(eventually([&] { return answers->has("{}"); }));
    EXPECT_EQ(answers->of("{}"), "null");
    std::ofstream(release) << "go";
    ASSERT_TRUE(eventually([&] { return answers->has(google) && answers->has(linear); }));
    EXPECT_EQ(answers->of(google), R"("Browser opened for google login via Supabase")");
    EXPECT_EQ(answers->of(linear), R"("Browser opened for linear login")");
    // Linear's opener ran only once the Google start had answered.
    std::string log = read_file(browser_log);
    auto google_answered = log.find("answered " + google);
    auto linear_opened = log.find("open http");
    ASSERT_NE(linear_opened, std::string::npos) << log;
    EXPECT_LT(log.find("answered {}"), google_answered) << log;
    EXPECT_LT(google_answered, linear_opened) << log;

    auto pending = get_oauth_state();
    EXPECT_EQ(pending.provider, "linear");
    if (pending.verifier) secrets.push_back(*pending.verifier);
    if (pending.expected_state) secrets.push_back(*pending.expected_state);
    std::string url = log.substr(linear_opened + 5, log.find('\n', linear_opened) - linear_opened - 5);
    httplib::Client provider("127.0.0.1", fakes.port());
    auto authorized = provider.Get(url.substr(url.find("/linear-web")));
    ASSERT_TRUE(authorized);
    std::string redirect = authorized->get_header_value("Location");
    ASSERT_TRUE(redirect.starts_with("http://localhost:12345/callback?code=")) << redirect;
    auto visit = fakes::browse(redirect);
    EXPECT_NE(visit.body.find("Login Successful!"), std::string::npos) << visit.body;
    auto session = parse_auth_session(config_value("auth_session").value_or(""));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->provider, "linear");
    EXPECT_EQ(fakes.state().requests_to("/linear-api/oauth/token").size(), 1u);
}

int connect_to_listener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(12345);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the listener sent before it closed the connection (20 seconds at most).
std::string answer_on(int fd) {
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    char chunk[1024];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
}

// Sends a request head a byte every 3 seconds until told to stop or cut off.
class Dripper {
public:
    explicit Dripper(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~Dripper() {
        stop_ = true;
        thread_.join();
    }
    size_t sent() const { return sent_; }
    static inline const std::string kHead = "GET /callback?code=x&state=y HTTP/1.1\r\nHost: localhost:12345\r\n\r\n";

private:
    void run() {
        for (char c : kHead) {
            if (send(fd_, &c, 1, MSG_NOSIGNAL) != 1) return;
            ++sent_;
            for (int i = 0; i < 30 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (stop_) return;
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

// A browser's speculative socket that never sends a byte, and a client that drips
// its request a byte every 3 seconds: each is cut off at its deadline while the
// listener waits on, and, connected before the real redirect, neither holds it up.
TEST_F(SignInFlow, IdleAndDrippingConnectionsHoldUpNoRedirect) {
    browser_mode("record");
    start("jira");
    ASSERT_TRUE(eventually([&] { return out->text().find("[Auth] Listening for callback on 12345...") != std::string::npos; }));
    {
        int idle = connect_to_listener();
        int drip = connect_to_listener();
        ASSERT_GE(idle, 0);
        ASSERT_GE(drip, 0);
        Dripper dripper(drip);
        EXPECT_TRUE(answer_on(idle).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
        EXPECT_TRUE(answer_on(drip).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
        EXPECT_LT(dripper.sent(), Dripper::kHead.size());
        ::close(idle);
        ::close(drip);
    }
    EXPECT_FALSE(port_free());

    int idle = connect_to_listener();
    int drip = connect_to_listener();
    ASSERT_GE(idle, 0);
    ASSERT_GE(drip, 0);
    Dripper dripper(drip);
    // The provider's redirect, as the stand-in browser recorded the start's address.
    ASSERT_TRUE(browser_said("open "));
    const std::string url = first_opened();
    httplib::Client provider("127.0.0.1", fakes.port());
    auto authorized = provider.Get(url.substr(url.find("/atlassian-auth")));
    ASSERT_TRUE(authorized);
    std::string redirect = authorized->get_header_value("Location");
    ASSERT_TRUE(redirect.starts_with("http://localhost:12345/callback?code=")) << redirect;
    httplib::Client listener("127.0.0.1", 12345);
    listener.set_read_timeout(std::chrono::seconds(20));
    auto answered = listener.Get(redirect.substr(std::string("http://localhost:12345").size()));
    ASSERT_TRUE(answered) << "the redirect got no answer";
    EXPECT_NE(answered->body.find("Login Successful!"), std::string::npos) << answered->body;
    EXPECT_EQ(parse_auth_session(*config_value("auth_session"))->provider, "jira");
    EXPECT_LT(dripper.sent(), Dripper::kHead.size());
    ::close(idle);
    ::close(drip);
}

// The listener's bound on a request head holds however the head arrives: in one
// piece with its end, or in two. A head within the bound is still answered.
TEST_F(SignInFlow, ARequestHeadOverItsBoundIsRefused) {
    browser_mode("record");
    start("jira");
    ASSERT_TRUE(eventually([&] { return out->text().find("[Auth] Listening for callback on 12345...") != std::string::npos; }));
    struct Case {
        size_t head_bytes;
        int pieces;
        const char* answer;
    } cases[] = {
        {20000, 1, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {20000, 2, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {16 * 1024 + 1, 1, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {16 * 1024, 1, "HTTP/1.1 200 OK\r\n"},
        {16000, 2, "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        const std::string line = "GET /callback?code=x&state=y HTTP/1.1\r\nHost: localhost:12345\r\nX-Pad: ";
        std::string head = line + std::string(c.head_bytes - line.size() - 4, 'a') + "\r\n\r\n";
        ASSERT_EQ(head.size(), c.head_bytes);
        int fd = connect_to_listener();
        ASSERT_GE(fd, 0);
        size_t half = c.pieces == 1 ? head.size() : head.size() / 2;
        ASSERT_EQ(send(fd, head.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
        if (c.pieces == 2) {
            ASSERT_EQ(send(fd, head.data() + half, head.size() - half, MSG_NOSIGNAL), static_cast<ssize_t>(head.size() - half));
        }
        std::string answer = answer_on(fd);
        ::close(fd);
        EXPECT_TRUE(answer.starts_with(c.answer)) << c.head_bytes << " in " << c.pieces << ": " << answer.substr(0, 200);
    }
    EXPECT_FALSE(port_free());
}

// The browser opener's verdict: one that fails is reported in its own words and
// no listener starts; one that hands over at once, or one that stays (a browser in
// the foreground), counts as opened and the listener starts.
TEST_F(SignInFlow, TheBrowserOpenersVerdict) {
    std::string opener = (bin.path() / "xdg-open").string();
    std::string opened_log = (bin.path() / "opened.txt").string();
    std::string pid_file = (bin.path() / "opener.pid").string();
    auto install = [&](const std::string& body) {
        std::filesystem::remove(opener);
        std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" + opened_log + "'\necho $$ > '" + pid_file + "'\n" + body;
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    };
    const std::string fails = "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n";
    const std::string fails_silently = "exit 4\n";
    const std::string hands_over = "exit 0\n";
    // Stays until its release file appears (or the test's folder goes).
    auto blocks_until = [&](const std::string& release) {
        return "while [ ! -e '" + release + "' ] && [ -d '" + bin.str() + "' ]; do sleep 0.1; done\n";
    };

    struct Start {
        const char* command;
        const char* provider;  // null: no arguments
        const char* opened;
        const char* failure_prefix;
        const char* listening;
    } starts[] = {
        {"start_auth", "google", R"("Browser opened for google login via Supabase")", "error: Failed to open browser: ",
         "[Auth] Listening for Supabase callback on 12345..."},
        {"start_auth", "jira", R"("Browser opened for jira login")", "error: ", "[Auth] Listening for callback on 12345..."},
        {"start_auth", "linear", R"("Browser opened for linear login")", "error: ", "[Auth] Listening for callback on 12345..."},
        {"start_jira_oauth", nullptr, R"("Browser opened. Please authorize.")", "error: ",
         "Listening for Jira Callback on 12345..."},
    };
    for (const auto& s : starts) {
        std::string name = std::string(s.command) + " " + (s.provider ? s.provider : "");
        auto run = [&] { return s.provider ? start(s.provider) : call(s.command); };
        std::string release = (bin.path() / ("release-" + std::string(s.provider ? s.provider : "direct"))).string();
        for (bool blocking : {false, true}) {
            std::filesystem::remove(pid_file);
            install(blocking ? blocks_until(release) : hands_over);
            size_t listening_before = out->text().size();
            EXPECT_EQ(run(), s.opened) << name;
            if (blocking) {
                // Answered while the opener still runs.
                ASSERT_TRUE(eventually([&] { return read_file(pid_file).ends_with("\n"); })) << name;
                pid_t pid = std::stoi(read_file(pid_file));
                EXPECT_EQ(kill(pid, 0), 0) << name;
                EXPECT_FALSE(std::filesystem::exists(release)) << name;
                std::ofstream(release) << "go";
            }
            EXPECT_TRUE(eventually([&] { return out->text().find(s.listening, listening_before) != std::string::npos; }))
                << name;
        }

        install(fails);
        std::string answer = run();
        std::string url = read_file(opened_log);
        url = url.substr(0, url.size() - 1);
        url = url.substr(url.rfind('\n') + 1);
        if (s.provider && std::string(s.provider) == "google") {
            EXPECT_EQ(answer, "error: Failed to open browser: xdg-open: no method available for opening '" + url + "'");
        } else {
            // The address's state stays out of an error text.
            std::string state = url.substr(url.find("&state=") + 7, 22);
            EXPECT_TRUE(answer.starts_with(std::string(s.failure_prefix) + "xdg-open: no method available for opening '"))
                << name << ": " << answer;
            EXPECT_EQ(answer.find(state), std::string::npos) << name << ": " << answer;
            EXPECT_NE(answer.find("state=[redacted]"), std::string::npos) << name << ": " << answer;
        }
        install(fails_silently);
        size_t printed_before = out->text().size();
        EXPECT_EQ(run(), std::string(s.failure_prefix) + "xdg-open exited with status 4") << name;
        // No listener: the one the earlier start left waiting is gone too.
        EXPECT_TRUE(eventually([&] { return port_free(); })) << name;
        EXPECT_EQ(out->text().find("Listening", printed_before), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace qm::auth
