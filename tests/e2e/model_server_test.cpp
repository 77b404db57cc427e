// The local model server and the program's end, in the real window: the server the
// program started never outlives it, whether its window is closed or it is killed,
// and the next run's Start brings a server up at the first press; a Start while
// another program holds port 8080 names that program first.
//
// The stand-in llama-server behaves as the real one at its start: it binds its port
// on loopback (a free port of the test's, not the fake model server's, or 8080 as the
// real one does), and when that is taken it says so and exits 1; else it serves. A
// server left from the first run would hold the port and fail every Start of the second.
//
// The cases run in a network of their own, so 8080 here is never another program's
// of the machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "e2e/e2e_test.hpp"
#include "e2e/page_backend.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/stand_in_llama_server.hpp"
#include "process/proc_info.hpp"
#include "process/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::json;
using namespace qm::e2e;

namespace {

bool running(pid_t pid) { return qm::process::is_running(pid); }

// How the first run ends.
enum class Ending {
    CloseButton,  // WM_DELETE_WINDOW, as the window's close button sends it
    Sigterm,      // SIGTERM, as a session that logs out sends it
    Kill9,        // kill -9 of the program
};

struct EndingCase {
    const char* name;
    Ending ending;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class ModelServerEnd : public E2eTest {
protected:
    static void SetUpTestSuite() { start_x("1280x800x24"); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(E2eTest::SetUp());
        root_ = home_.path() / "project";
        port_ = free_port();
        ASSERT_NE(port_, 0);
        std::ofstream(home_.path() / "stand_in.py") << qm::fakes::kStandInLlamaServer;
        // The stand-in's command line carries its script's path: how the test finds it.
        write_model_server(root_, "exec python3 '" + stand_in_script() + "' " + std::to_string(port_) + "\n");
        env_ = E2eTest::env();
        env_["QUILLMARK_LLM_URL"] = model_.base_url();
        env_["QUILLMARK_PROJECT_ROOT"] = (root_ / "apps/agent/build").string();
        for (const auto& [name, value] : backend_.environment()) env_[name] = value;
    }

    void TearDown() override {
        E2eTest::TearDown();
        stop_program();
        // Whatever the outcome, no stand-in of this test stays behind.
        for (pid_t pid : stand_ins()) ::kill(pid, SIGKILL);
    }

    std::string stand_in_script() const { return (home_.path() / "stand_in.py").string(); }

    // The running stand-in servers of this test, found by their command line.
    std::vector<pid_t> stand_ins() const {
        std::vector<pid_t> found;
        std::error_code error;
        for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
            const std::string id = entry->path().filename().string();
            if (id.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string command_line = read_text(entry->path() / "cmdline");
            std::replace(command_line.begin(), command_line.end(), '\0', ' ');
            const pid_t pid = static_cast<pid_t>(std::stol(id));
            if (command_line.find(stand_in_script()) != std::string::npos && running(pid)) found.push_back(pid);
        }
        return found;
    }

    void start_program() {
        ASSERT_NO_FATAL_FAILURE(start_driver(env_, QM_E2E_APP));
        const auto programs = child_processes(driver_->pid(), "quillmark");
        ASSERT_EQ(programs.size(), 1u) << "the program under the driver";
        program_ = programs.front();
    }

    // The driver leaves a program without its window running: it goes here.
    void stop_program() {
        if (program_ > 0 && running(program_)) {
            ::kill(program_, SIGTERM);
            if (!eventually([&] { return !running(program_); }, 10s)) ::kill(program_, SIGKILL);
        }
        program_ = 0;
    }

    void sign_in() {
        ASSERT_TRUE(driver_->click("#toggleManualLogin"));
        ASSERT_TRUE(driver_->type("#manualCodeInput", backend_.access_token()));
        ASSERT_TRUE(driver_->click("#manualLoginBtn"));
        ASSERT_EQ(wait_for("!document.getElementById('mainApp').hidden"), json(true));
    }

    // Start, and a capture arrives: no "Error:" toast on the way.
    void start_and_capture(std::size_t captures_before) {
        ASSERT_TRUE(driver_->click("#startBtn"));
        std::string error_toast;
        const bool captured = eventually(
            [&] {
                const std::string toast = newest_toast();
                if (toast.rfind("Error:", 0) == 0) error_toast = toast;
                return !error_toast.empty() || page("document.getElementById('statSent').textContent") == json("1");
            },
            kEventually, 100ms);
        EXPECT_EQ(error_toast, "") << "the Start failed";
        ASSERT_TRUE(captured && error_toast.empty()) << driver_log();
        EXPECT_EQ(model_.chat_requests().size(), captures_before + 1);
        EXPECT_EQ(stand_ins().size(), 1u) << "the one server of this run";
    }

    PageBackend backend_;
    qm::fakes::FakeModelServer model_;
    fs::path root_;
    int port_ = 0;
    std::map<std::string, std::string> env_;
    pid_t program_ = 0;
};

class ModelServerAcrossRuns : public ModelServerEnd, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ModelServerAcrossRuns, NoServerOutlivesTheProgramAndTheNextStartWorksAtTheFirstPress) {
    // Run 1: signed in, Start, a capture.
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(start_and_capture(0));
    const pid_t first_server = stand_ins().front();

    // It ends without a Stop.
    if (GetParam().ending == Ending::CloseButton) {
        auto window = find_window(x().display(), kWindowTitle, kPromptly);
        ASSERT_TRUE(window);
        // Under heavy load a first request to close is now and then not acted on: ask
        // again, as a user would click again.
        ASSERT_TRUE(eventually(
            [&] {
                close_window(x().display(), window->id);
                return eventually([&] { return !running(program_); }, 2s, 20ms);
            },
            kPromptly, 0ms))
            << driver_log();
    } else if (GetParam().ending == Ending::Sigterm) {
        ASSERT_EQ(::kill(program_, SIGTERM), 0);
        ASSERT_TRUE(eventually([&] { return !running(program_); }));
        EXPECT_TRUE(wait_for_log("[Quillmark] Received SIGTERM: closing the window")) << driver_log();
    } else {
        ASSERT_EQ(::kill(program_, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return !running(program_); }));
    }
    EXPECT_TRUE(eventually([&] { return stand_ins().empty(); }))
        << "the server outlived the program: process " << first_server;
    EXPECT_TRUE(eventually([&] { return !qm::process::loopback_listener(port_); })) << "the port is still held";
    driver_.reset();
    program_ = 0;

    // Run 2, same home and store: the first press of Start brings a server up.
    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_EQ(wait_for("!document.getElementById('mainApp').hidden"), json(true)) << "signed in as before";
    ASSERT_NO_FATAL_FAILURE(start_and_capture(1));
}

INSTANTIATE_TEST_SUITE_P(Endings, ModelServerAcrossRuns,
                         ::testing::Values(EndingCase{"CloseButton", Ending::CloseButton},
                                           EndingCase{"Sigterm", Ending::Sigterm},
                                           EndingCase{"Kill9", Ending::Kill9}),
                         [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// Anything the death signal misses (a server that made itself a daemon, one run as
// another user's program): the record of the run that started it names it, and the
// next Start ends it before it launches.
TEST_F(ModelServerEnd, AServerAnEarlierRunLeftBehindIsEndedAtTheStart) {
    // The server, in a session of its own, as the earlier run started it; it holds the port.
    qm::process::Command left;
    left.program = "setsid";
    left.args = {"python3", stand_in_script(), std::to_string(port_)};
    left.out = qm::process::Stdio::pipe();
    auto left_over = qm::process::spawn(left);
    ASSERT_TRUE(left_over) << left_over.error();
    qm::process::LineReader said(left_over->stdout_pipe().get());
    auto line = said.next();
    ASSERT_TRUE(line && *line && **line == "serving");
    const pid_t server = left_over->pid();
    // The run that started it is gone.
    auto earlier_run = qm::process::spawn([] {
        qm::process::Command command;
        command.program = "true";
        return command;
    }());
    ASSERT_TRUE(earlier_run);
    const pid_t earlier_pid = earlier_run->pid();
    ASSERT_TRUE(earlier_run->wait());
    const fs::path record = home_.path() / ".local/share/Quillmark/llama-server.json";
    fs::create_directories(record.parent_path());
    std::ofstream(record) << json{{"pid", server},
                                  {"start_time", qm::process::process_info(server)->start_time},
                                  {"boot_id", qm::process::boot_id()},
                                  {"program_pid", earlier_pid},
                                  {"program_start_time", 1}}
                                 .dump();

    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_NO_FATAL_FAILURE(start_and_capture(0));
    EXPECT_FALSE(running(server));
    EXPECT_TRUE(wait_for_log("[Quillmark] Ended the model server (process " + std::to_string(server) +
                             ") that an earlier run left running"))
        << driver_log();
    (void)left_over->wait();
}

// The port the program gives llama-server, and whose holder a failed start names.
constexpr int kServerPort = 8080;

// Another program of the user holds 8080: the Start fails as the real server does, and
// the toast names that program before anything else; the holder is left alone. Once it
// has ended, Start works.
TEST_F(ModelServerEnd, AStartWhilePort8080IsHeldNamesTheHolderAndWorksOnceItEnds) {
    const std::string port = std::to_string(kServerPort);
    write_model_server(root_, "exec python3 '" + stand_in_script() + "' " + port + "\n");
    qm::process::Command holding;
    holding.program = "python3";
    holding.args = {stand_in_script(), port};
    holding.out = qm::process::Stdio::pipe();
    auto holder = qm::process::spawn(holding);
    ASSERT_TRUE(holder) << holder.error();
    qm::process::LineReader said(holder->stdout_pipe().get());
    auto line = said.next();
    ASSERT_TRUE(line && *line && **line == "serving") << "the holder could not bind " << port;

    ASSERT_NO_FATAL_FAILURE(start_program());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    ASSERT_TRUE(driver_->click("#startBtn"));
    const std::string expected = "Error: Port " + port + " is already in use by python3 (process " +
                                 std::to_string(holder->pid()) +
                                 "), so the local model server could not start. llama-server exited during "
                                 "startup (code: Some(1)). ";
    std::string toast;
    EXPECT_TRUE(eventually([&] { return (toast = newest_toast()).rfind("Error:", 0) == 0; }, kEventually, 100ms))
        << driver_log();
    EXPECT_EQ(toast.substr(0, expected.size()), expected);
    EXPECT_EQ(text("statStatus"), "Off");
    EXPECT_TRUE(running(holder->pid())) << "the holder was touched";
    auto listener = qm::process::loopback_listener(kServerPort);
    EXPECT_TRUE(listener && listener->pid == holder->pid()) << "another listener on " << port;
    EXPECT_EQ(stand_ins(), std::vector<pid_t>{holder->pid()}) << "a server of the program's is left";
    EXPECT_EQ(model_.chat_requests().size(), 0u);

    // The holder ends; the next Start brings a server up on 8080 and captures.
    ASSERT_TRUE(holder->kill());
    ASSERT_TRUE(holder->wait());
    ASSERT_TRUE(eventually([&] { return !qm::process::loopback_listener(kServerPort); }));
    // The failure's toast goes first, so an "Error:" toast of this press is this press's.
    ASSERT_EQ(wait_for("document.querySelectorAll('#toastContainer .toast').length === 0"), json(true));
    ASSERT_NO_FATAL_FAILURE(start_and_capture(0));
    EXPECT_EQ(text("statStatus"), "On");
    auto server = qm::process::loopback_listener(kServerPort);
    EXPECT_TRUE(server && stand_ins() == std::vector<pid_t>{server->pid}) << "the program's server holds " << port;
}

}  // namespace
