// The base of the end-to-end tests: one private X server per test binary, a fresh
// home per test, the program under WebKitWebDriver, and reading and waiting on the
// page the one way (eventually, with deadlines that suit a loaded 2-core machine).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "e2e/eventually.hpp"
#include "e2e/shell_support.hpp"

namespace qm::e2e {

class E2eTest : public ::testing::Test {
protected:
    // A suite that needs another screen calls start_x(geometry) in its own SetUpTestSuite.
    static void SetUpTestSuite() { start_x(); }
    static void TearDownTestSuite();
    static void start_x(const std::string& geometry = "1280x1024x24");
    static XServer& x() { return *x_; }

    void SetUp() override;
    void TearDown() override;

    // The program's environment on the private display, home/bin first on PATH.
    std::map<std::string, std::string> env() const;
    // Starts WebKitWebDriver with `env` and a session of the program at `binary`
    // (automation allowed); `agent`: also waits for the page to have built its agent.
    void start_driver(std::map<std::string, std::string> env, const std::string& binary, bool agent = true);
    WebDriver& driver() { return *driver_; }

    // The value of a page expression, or null when it throws.
    json page(const std::string& expression);
    // Waits until a page expression is truthy; answers its last value.
    json wait_for(const std::string& expression, std::chrono::milliseconds deadline = kPromptly);
    // The text of the element with this id, trimmed ("<no element>" when there is none).
    std::string text(const std::string& id);
    // Waits until the element with this id reads `expected`; answers the last text read.
    std::string wait_for_text(const std::string& id, const std::string& expected,
                              std::chrono::milliseconds deadline = kPromptly);
    // The newest toast's message: later toasts stack below earlier ones that still live.
    std::string newest_toast();
    // Waits until the newest toast reads `message`; answers the last one read.
    std::string wait_for_toast(const std::string& message, std::chrono::milliseconds deadline = kPromptly);
    // Everything the driver and the program under it wrote so far.
    std::string driver_log() const;
    // Waits until the driver's log holds `line`.
    bool wait_for_log(const std::string& line, std::chrono::milliseconds deadline = kPromptly) const;

    TempHome home_;
    std::unique_ptr<WebDriver> driver_;

private:
    static XServer* x_;
};

}  // namespace qm::e2e
