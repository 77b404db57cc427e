#include "e2e/e2e_test.hpp"

using namespace std::chrono_literals;

namespace qm::e2e {

XServer* E2eTest::x_ = nullptr;

void E2eTest::start_x(const std::string& geometry) {
    if (x_ == nullptr) x_ = new XServer(geometry);
}

void E2eTest::TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
}

void E2eTest::SetUp() { ASSERT_TRUE(x_ != nullptr && x_->ok()) << "Xvfb did not start"; }

void E2eTest::TearDown() { driver_.reset(); }

std::map<std::string, std::string> E2eTest::env() const {
    return home_.env(x_->display(), (home_.path() / "bin").string());
}

void E2eTest::start_driver(std::map<std::string, std::string> env, const std::string& binary, bool agent) {
    env["QUILLMARK_WEBDRIVER"] = "1";
    driver_ = std::make_unique<WebDriver>(env, home_.path());
    auto session = driver_->start_session(binary);
    ASSERT_TRUE(session) << session.error() << '\n'
                         << driver_log();
    if (agent) {
        ASSERT_TRUE(driver_->wait_for_page_agent()) << driver_log();
    }
}

json E2eTest::page(const std::string& expression) {
    auto value = driver_->execute("try { const v = (" + expression + "); return v === undefined ? null : v; }"
                                                                     " catch (e) { return null; }");
    return value ? *value : json(nullptr);
}

json E2eTest::wait_for(const std::string& expression, std::chrono::milliseconds deadline) {
    json last;
    eventually(
        [&] {
            last = page(expression);
            return !(last.is_null() || last == json(false) || last == json(0) || last == json(""));
        },
        deadline, 100ms);
    return last;
}

std::string E2eTest::text(const std::string& id) {
    const json value = page("document.getElementById(" + json(id).dump() + ").textContent.trim()");
    return value.is_string() ? value.get<std::string>() : "<no element>";
}

std::string E2eTest::wait_for_text(const std::string& id, const std::string& expected,
                                   std::chrono::milliseconds deadline) {
    std::string last;
    eventually([&] { return (last = text(id)) == expected; }, deadline, 100ms);
    return last;
}

std::string E2eTest::newest_toast() {
    const json value = page("document.querySelector('#toastContainer .toast:last-child .toast-message').textContent");
    return value.is_string() ? value.get<std::string>() : "<no toast>";
}

std::string E2eTest::wait_for_toast(const std::string& message, std::chrono::milliseconds deadline) {
    std::string last;
    eventually([&] { return (last = newest_toast()) == message; }, deadline, 100ms);
    return last;
}

std::string E2eTest::driver_log() const { return read_text(home_.path() / "webdriver.log"); }

bool E2eTest::wait_for_log(const std::string& line, std::chrono::milliseconds deadline) const {
    return eventually([&] { return driver_log().find(line) != std::string::npos; }, deadline);
}

}  // namespace qm::e2e
