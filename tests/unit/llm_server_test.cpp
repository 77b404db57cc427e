#include "llm_server/llm_server.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/eventually.hpp"
#include "support/files.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

#include "fakes/fake_http_server.hpp"
#include "fakes/stand_in_llama_server.hpp"
#include "llm_server/server_record.hpp"
#include "process/proc_info.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace ls = qm::llm_server;

namespace {

using qm::testing::process_state;
using qm::testing::slurp;
using qm::testing::TempDir;
using qm::testing::write_file;

// A project tree with a fake server program: a shell script that notes each launch.
struct FakeProject {
    TempDir dir;
    fs::path root = dir.path();
    fs::path bin = root / "local_llm" / "bin";

    explicit FakeProject(const std::string& body, const char* program = "llama-server",
                         bool with_log_folder = true) {
        // clang-format off
        write_file(bin / program,
                   "#!/bin/sh\necho launch >> '" + (root / "launches").string() + "'\n"
                   "pwd > '" + (root / "cwd").string() + "'\n"
                   "echo \"$@\" > '" + (root / "args").string() + "'\n" + body + "\n",
                   true);
        // clang-format on
        write_file(root / "local_llm" / "Qwen3-VL-2B-Instruct-Q3_K_M.gguf", "weights");
        write_file(root / "local_llm" / "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf", "projector");
        if (with_log_folder) fs::create_directories(root / "apps" / "agent" / "src");
    }
    int launches() const {
        std::ifstream in(root / "launches");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    fs::path log() const { return root / "apps" / "agent" / "src" / "server.log"; }
    // The record beside a store of its own; the port checked on a failed start is one
    // nobody holds, so that a server elsewhere on the machine is never named.
    fs::path record() const { return root / "data" / "Quillmark" / "llama-server.json"; }
    int port = qm::fakes::free_loopback_port();
    ls::StartOptions options(std::chrono::milliseconds wait = 300ms) const { return {root, wait, record(), port}; }
};

}  // namespace

TEST(LlmServerRoot, SearchesUpFromTheExecutableThenTheWorkingFolder) {
    TempDir exe_tree, cwd_tree;
    fs::path exe_deep = exe_tree.path() / "a" / "b" / "c" / "d" / "e" / "f";
    fs::path cwd_deep = cwd_tree.path() / "a" / "b" / "c" / "d";
    fs::create_directories(exe_deep);
    fs::create_directories(cwd_deep);
    fs::create_directories(exe_tree.path() / "local_llm" / "bin");
    write_file(cwd_tree.path() / "local_llm" / "bin", "a file counts too");

    struct Case {
        const char* name;
        std::optional<fs::path> exe, cwd;
        std::optional<fs::path> root;
    } cases[] = {
        {"exe 5 up", exe_deep.parent_path(), std::nullopt, exe_tree.path()},
        {"exe 6 up", exe_deep, std::nullopt, std::nullopt},
        {"exe itself", exe_tree.path(), std::nullopt, exe_tree.path()},
        {"cwd 3 up", std::nullopt, cwd_deep.parent_path(), cwd_tree.path()},
        {"cwd 4 up", std::nullopt, cwd_deep, std::nullopt},
        {"exe 6 up, cwd reaches", exe_deep, cwd_deep.parent_path(), cwd_tree.path()},
        {"exe wins over cwd", exe_deep.parent_path(), cwd_tree.path(), exe_tree.path()},
        {"neither", fs::path("/"), fs::path("/"), std::nullopt},
        {"trailing slash counts once", exe_deep.parent_path() / "", std::nullopt, exe_tree.path()},
        {"inner dots", exe_tree.path() / "a" / "." / "b" / "c" / "d" / "e", std::nullopt, exe_tree.path()},
        // Relative starts, read from the working folder set below.
        {"relative 5 up", fs::path("b/c/d/e"), std::nullopt, exe_tree.path()},
        {"relative 6 up", fs::path("b/c/d/e/f"), std::nullopt, std::nullopt},
    };
    auto cwd = fs::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::current_path(exe_tree.path() / "a");
        EXPECT_EQ(ls::find_project_root_from(c.exe, c.cwd), c.root);
    }
    // "." (an executable path without a parent folder) climbs from the working folder.
    fs::current_path(exe_deep.parent_path());
    EXPECT_EQ(ls::find_project_root_from(fs::path("."), std::nullopt), exe_tree.path());
    fs::current_path(cwd);
}

TEST(LlmServerStart, RefusesAnIncompleteInstallation) {
    const std::string model = "local_llm/Qwen3-VL-2B-Instruct-Q3_K_M.gguf";
    const std::string projector = "local_llm/mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf";
    const std::string program = "local_llm/bin/llama-server";
    struct Case {
        std::vector<std::string> removed;
        std::string missing;  // whose message comes first
        std::string text;
    } cases[] = {
        {{projector}, projector, "Vision projector not found at "},
        {{model, projector}, model, "Model not found at "},
        {{program, model}, program, "llama-server not found at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        FakeProject project("exec sleep 30");
        for (const auto& file : c.removed) fs::remove(project.root / file);
        ls::ServerProcess slot;
        auto r = ls::start_server(slot, project.options(0ms));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text + "\"" + (project.root / c.missing).string() + "\". Run setup_llm.py first.");
        EXPECT_EQ(project.launches(), 0);
        EXPECT_FALSE(slot.child);
    }

    // '"' and '\' inside a quoted path are escaped.
    TempDir dir;
    fs::path odd = dir.path() / "we\"ird\\name";
    fs::create_directories(odd / "local_llm" / "bin");
    ls::ServerProcess slot;
    auto quoted = ls::start_server(slot, {odd, 0ms});
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error(), "llama-server not found at \"" + dir.path().string() +
                                  "/we\\\"ird\\\\name/local_llm/bin/llama-server\". Run setup_llm.py first.");
}

TEST(LlmServerStart, NoProjectRootMessage) {
    TempDir empty;
    ls::ServerProcess slot;
    // Neither the stand-in executable folder nor the working folder leads to a root.
    ::setenv("QUILLMARK_PROJECT_ROOT", empty.path().c_str(), 1);
    auto cwd = fs::current_path();
    fs::current_path(empty.path());
    auto r = ls::start_server(slot, {std::nullopt, 0ms});
    fs::current_path(cwd);
    ::unsetenv("QUILLMARK_PROJECT_ROOT");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not find project root (local_llm/bin not found). Run setup_llm.py first.");
}

TEST(LlmServerStart, StartsHoldsStopsAndStartsAgain) {
    FakeProject project("echo serving; exec sleep 30");
    ls::ServerProcess slot;
    write_file(project.log(), "output of an earlier launch\n");

    auto first = ls::start_server(slot, project.options());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->dump(), R"({"model":"Qwen3-VL-2B-Instruct","pid":"managed","status":"started"})");
    ASSERT_TRUE(slot.child);
    pid_t pid = slot.child->pid();
    // Written down beside the store, owner-only.
    auto record = ls::read_record(project.record());
    ASSERT_TRUE(record) << slurp(project.record());
    EXPECT_EQ(record->pid, pid);
    EXPECT_EQ(record->start_time, qm::process::process_info(pid)->start_time);
    EXPECT_EQ(record->boot_id, qm::process::boot_id());
    EXPECT_EQ(record->program_pid, ::getpid());
    EXPECT_EQ(record->program_start_time, qm::process::process_info(::getpid())->start_time);
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat(project.record().c_str(), &file), 0);
    ASSERT_EQ(::stat(project.record().parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // Started means it outlived the wait; on a loaded machine its first lines may come later.
    EXPECT_TRUE(qm::e2e::eventually([&] { return slurp(project.log()) == "serving\n"; }))
        << "emptied first, then the server's output: " << slurp(project.log());
    EXPECT_EQ(slurp(project.root / "args"),
              "-m " + (project.root / "local_llm/Qwen3-VL-2B-Instruct-Q3_K_M.gguf").string() + " --mmproj " +
                  (project.root / "local_llm/mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf").string() +
                  " --port 8080 --ctx-size 4096 --parallel 2 --threads 2 --n-gpu-layers 50\n");
    EXPECT_EQ(slurp(project.root / "cwd"), fs::canonical(project.bin).string() + "\n");

    auto second = ls::start_server(slot, project.options());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->dump(), R"({"message":"Server is already running","status":"already_running"})");
    EXPECT_EQ(project.launches(), 1);

    EXPECT_EQ(ls::stop_server(slot).dump(), "true");
    EXPECT_FALSE(slot.child);
    EXPECT_EQ(process_state(pid), 0) << "killed and reaped, no zombie";
    EXPECT_FALSE(fs::exists(project.record())) << "forgotten once ended";
    EXPECT_EQ(ls::stop_server(slot).dump(), "true");  // nothing held

    auto again = ls::start_server(slot, project.options());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["status"], "started");
    EXPECT_TRUE(qm::e2e::eventually([&] { return project.launches() == 2; })) << project.launches();
    ls::stop_server(slot);
}

TEST(LlmServerStart, ARelativeRootStandInStillLaunchesFromTheProgramFolder) {
    FakeProject project("exec sleep 30");
    auto cwd = fs::current_path();
    fs::current_path(project.root.parent_path());
    ::setenv("QUILLMARK_PROJECT_ROOT", (project.root.filename() / "local_llm").c_str(), 1);
    ls::ServerProcess slot;
    auto r = ls::start_server(slot, {std::nullopt, 300ms});
    ::unsetenv("QUILLMARK_PROJECT_ROOT");
    fs::current_path(cwd);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], "started");
    // The server runs in local_llm/bin, so its model paths must not be relative.
    EXPECT_EQ(slurp(project.root / "args").substr(0, 4 + project.root.string().size()), "-m " + project.root.string() + "/");
    ls::stop_server(slot);
}

TEST(LlmServerStart, ADeadHeldServerIsLaunchedAgain) {
    FakeProject project("sleep 0.5; exit 0");
    ls::ServerProcess slot;
    ASSERT_TRUE(ls::start_server(slot, project.options(100ms)));
    pid_t pid = slot.child->pid();
    // Dead, not yet reaped: the slot still holds it.
    ASSERT_TRUE(qm::e2e::eventually([&] { return process_state(pid) == 'Z'; })) << process_state(pid);
    auto r = ls::start_server(slot, project.options(100ms));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], "started");
    EXPECT_EQ(project.launches(), 2);
    EXPECT_EQ(process_state(pid), 0);  // the dead one was reaped when it was let go
    ls::stop_server(slot);
}

TEST(LlmServerStart, ReportsAServerThatDiesDuringStartup) {
    // 3,000 characters; the last 200 take two bytes each, so characters and bytes differ.
    std::string output;
    for (int i = 0; i < 2800; ++i) output += static_cast<char>('0' + i % 10);
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
    output += accented;
    const std::string expected_tail = output.substr(1800);  // 1,000 digits and the 200 accents

    struct Case {
        const char* name;
        std::string body;
        std::string program = "llama-server";
        std::string message;
    };
    Case cases[] = {
        {"exit 1 with output", "cat '" + std::string() + "PAYLOAD'; exit 1", "llama-server",
         "llama-server exited during startup (code: Some(1)). Log tail: " + expected_tail},
        {"killed, empty log", "kill -KILL $$", "llama-server",
         "llama-server exited during startup (code: None). See apps/agent/src/server.log"},
        {"not UTF-8", "printf 'bad \\377 byte'; exit 2", "llama-server",
         "llama-server exited during startup (code: Some(2)). See apps/agent/src/server.log"},
        {"windows name", "exit 0", "llama-server.exe",
         "llama-server exited during startup (code: Some(0)). See apps/agent/src/server.log"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir payload_dir;
        write_file(payload_dir.path() / "payload", output);
        auto at = c.body.find("PAYLOAD");
        if (at != std::string::npos) c.body.replace(at, 7, (payload_dir.path() / "payload").string());
        FakeProject project(c.body, c.program.c_str());
        ls::ServerProcess slot;
        auto r = ls::start_server(slot, project.options());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
        EXPECT_FALSE(slot.child);
        EXPECT_EQ(project.launches(), 1);
        EXPECT_FALSE(fs::exists(project.record())) << "a server that ended is not remembered";
    }
}

TEST(LlmServerStart, WithoutALogFolderTheServerWritesToOurOutput) {
    FakeProject project("echo to-our-stdout; exec sleep 30", "llama-server", false);
    ls::ServerProcess slot;
    testing::internal::CaptureStdout();
    auto r = ls::start_server(slot, project.options());
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], "started");
    EXPECT_NE(printed.find("to-our-stdout"), std::string::npos);
    EXPECT_FALSE(fs::exists(project.root / "apps"));
    ls::stop_server(slot);
}

TEST(LlmServerStart, TheProcessWideSlotWithTheDefaultWait) {
    FakeProject project("exec sleep 30");
    // The record goes beside the store, in the local data folder.
    qm::testing::ScopedEnv data("XDG_DATA_HOME", (project.root / "data").string());
    ::setenv("QUILLMARK_PROJECT_ROOT", project.bin.c_str(), 1);  // the search starts there
    auto start = std::chrono::steady_clock::now();
    auto r = ls::start_server();
    auto waited = std::chrono::steady_clock::now() - start;
    ::unsetenv("QUILLMARK_PROJECT_ROOT");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], "started");
    EXPECT_GE(waited, 2s);
    pid_t pid;
    {
        std::lock_guard lock(ls::SERVER_PROCESS.mutex);
        ASSERT_TRUE(ls::SERVER_PROCESS.child);
        pid = ls::SERVER_PROCESS.child->pid();
    }
    EXPECT_EQ(ls::read_record(project.record())->pid, pid);
    EXPECT_EQ(ls::start_server()->dump(), R"({"message":"Server is already running","status":"already_running"})");
    EXPECT_EQ(ls::stop_server().dump(), "true");
    EXPECT_EQ(process_state(pid), 0);
    EXPECT_FALSE(fs::exists(project.record()));
}

namespace {

// A process of the test's own that stands for a server left running: a stand-in that
// binds `port` (0: any free one, so it holds nothing the start needs).
struct LeftOver {
    qm::process::Child child;
    pid_t pid = 0;
    uint64_t start_time = 0;

    LeftOver(const fs::path& script, int port) {
        qm::process::Command command;
        command.program = "/usr/bin/python3";
        command.args = {script.string(), std::to_string(port)};
        command.out = qm::process::Stdio::pipe();
        auto spawned = qm::process::spawn(command);
        if (!spawned) throw std::runtime_error(spawned.error());
        child = std::move(*spawned);
        pid = child.pid();
        // Listening (or at least bound) once it says so.
        qm::process::LineReader reader(child.stdout_pipe().get());
        auto line = reader.next();
        if (!line || !*line || **line != "serving") throw std::runtime_error("the stand-in did not start");
        start_time = qm::process::process_info(pid)->start_time;
    }
    ~LeftOver() {
        (void)child.kill();
        (void)child.wait();
    }
    bool running() const { return qm::process::is_running(pid); }
};

// A program that has ended: its pid and start time, as a record would hold them.
std::pair<pid_t, uint64_t> ended_program() {
    auto child = qm::process::spawn([] {
        qm::process::Command command;
        command.program = "sleep";
        command.args = {"30"};
        return command;
    }());
    pid_t pid = child->pid();
    uint64_t start_time = qm::process::process_info(pid)->start_time;
    (void)child->kill();
    (void)child->wait();
    return {pid, start_time};
}

std::string record_text(pid_t pid, uint64_t start_time, const std::string& boot_id, pid_t program_pid,
                        uint64_t program_start_time) {
    return qm::json{{"pid", pid},
                    {"start_time", start_time},
                    {"boot_id", boot_id},
                    {"program_pid", program_pid},
                    {"program_start_time", program_start_time}}
        .dump();
}

}  // namespace

TEST(LlmServerLeftOver, AServerAnEarlierRunLeftIsEndedAndNothingElseIsTouched) {
    struct Ids {
        pid_t left_pid;
        uint64_t left_start;
        std::string boot;
        std::pair<pid_t, uint64_t> gone;  // a program that has ended
        std::pair<pid_t, uint64_t> us;    // a program still running: this test
    };
    struct Case {
        const char* name;
        bool left_over_holds_the_port;
        std::function<std::string(const Ids&)> record;  // nothing written when null
        bool left_over_ended;
        bool starts;  // else the start fails and names the left-over as the port's holder
    };
    const Case cases[] = {
        {"still ours, its program gone", true,
         [](const Ids& i) { return record_text(i.left_pid, i.left_start, i.boot, i.gone.first, i.gone.second); },
         true, true},
        {"ended since", false,
         [](const Ids& i) {
             return record_text(i.gone.first, i.gone.second, i.boot, i.gone.first, i.gone.second + 1);
         },
         false, true},
        {"its pid now another program's", false,
         [](const Ids& i) {
             return record_text(i.left_pid, i.left_start + 1, i.boot, i.gone.first, i.gone.second);
         },
         false, true},
        {"another boot's record", false,
         [](const Ids& i) {
             return record_text(i.left_pid, i.left_start, "00000000-0000-0000-0000-000000000000", i.gone.first,
                                i.gone.second);
         },
         false, true},
        {"its program still running", false,
         [](const Ids& i) { return record_text(i.left_pid, i.left_start, i.boot, i.us.first, i.us.second); },
         false, true},
        {"unreadable record", false, [](const Ids&) { return std::string("{\"pid\": 12"); }, false, true},
        {"the user's own server holds the port", true, nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The launched stand-in binds the project's port, as llama-server binds 8080.
        FakeProject project("here=$(dirname \"$0\")/../..; exec /usr/bin/python3 \"$here/stand_in.py\" $(cat \"$here/port\")");
        write_file(project.root / "stand_in.py", qm::fakes::kStandInLlamaServer);
        write_file(project.root / "port", std::to_string(project.port));
        LeftOver left_over(project.root / "stand_in.py", c.left_over_holds_the_port ? project.port : 0);
        const Ids ids{left_over.pid, left_over.start_time, qm::process::boot_id(), ended_program(), {::getpid(), qm::process::process_info(::getpid())->start_time}};
        if (c.record) write_file(project.record(), c.record(ids));

        ls::ServerProcess slot;
        testing::internal::CaptureStdout();
        auto r = ls::start_server(slot, project.options(2000ms));
        const std::string printed = testing::internal::GetCapturedStdout();

        const std::string ended_line = "[Quillmark] Ended the model server (process " +
                                       std::to_string(left_over.pid) + ") that an earlier run left running\n";
        if (c.left_over_ended) {
            EXPECT_TRUE(qm::e2e::eventually([&] { return !left_over.running(); })) << process_state(left_over.pid);
            EXPECT_NE(printed.find(ended_line), std::string::npos) << printed;
        } else {
            EXPECT_TRUE(left_over.running()) << "a process we did not leave is never ended";
            EXPECT_EQ(printed.find("Ended the model server"), std::string::npos) << printed;
        }
        if (c.starts) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ((*r)["status"], "started");
            ASSERT_TRUE(slot.child);
            auto record = ls::read_record(project.record());
            ASSERT_TRUE(record) << "the record names the new server: " << slurp(project.record());
            EXPECT_EQ(record->pid, slot.child->pid());
            ls::stop_server(slot);
        } else {
            ASSERT_FALSE(r);
            const std::string port = std::to_string(project.port);
            EXPECT_EQ(r.error(), "Port " + port + " is already in use by python3 (process " +
                                     std::to_string(left_over.pid) +
                                     "), so the local model server could not start. llama-server exited during "
                                     "startup (code: Some(1)). Log tail: couldn't bind HTTP server socket, "
                                     "hostname: 127.0.0.1, port: " +
                                     port + "\n");
            EXPECT_FALSE(fs::exists(project.record()));
        }
    }
}

TEST(LlmServerEnd, TheProgramsEndKillsAndReapsTheHeldServerAndForgetsIt) {
    FakeProject project("exec sleep 30");
    ls::ServerProcess slot;
    ASSERT_TRUE(ls::start_server(slot, project.options()));
    const pid_t pid = slot.child->pid();
    ASSERT_TRUE(fs::exists(project.record()));
    ls::end_with_program(slot, 300ms);
    EXPECT_FALSE(slot.child);
    EXPECT_EQ(process_state(pid), 0) << "killed and reaped";
    EXPECT_FALSE(fs::exists(project.record()));
    ls::end_with_program(slot, 300ms);  // nothing held: nothing to do
}

TEST(LlmServerEnd, TheProgramsEndDoesNotWaitOutAStartInProgress) {
    FakeProject project("exec sleep 30");
    ls::ServerProcess slot;
    std::atomic<bool> start_done{false};
    std::thread start([&] {
        (void)ls::start_server(slot, project.options(5s));
        start_done = true;
    });
    ASSERT_TRUE(qm::e2e::eventually([&] { return project.launches() == 1; }));
    ls::end_with_program(slot, 100ms);
    EXPECT_FALSE(start_done) << "the end waited for the start's 5 seconds";
    start.join();
    ls::stop_server(slot);
}

TEST(LlmServerHealth, MapsTheHealthAnswer) {
    struct Case {
        int status;
        std::string answer;
    } cases[] = {
        {200, R"({"hasVisionModel":true,"installed":true,"models":["Qwen3-VL-2B-Instruct"],"online":true})"},
        {204, R"({"hasVisionModel":true,"installed":true,"models":["Qwen3-VL-2B-Instruct"],"online":true})"},
        {404, R"({"error":"Local server status: 404 Not Found","installed":true,"online":false})"},
        {503, R"({"error":"Local server status: 503 Service Unavailable","installed":true,"online":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        qm::fakes::FakeHttpServer fake;
        fake.server().Get("/health", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            if (c.status != 204) res.set_content("{\"status\":\"ok\"}", "application/json");
        });
        fake.start();
        ::setenv("QUILLMARK_LLM_URL", fake.base_url().c_str(), 1);
        auto r = ls::check_ollama();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), c.answer);
    }

    // Nothing listening, and a server slower than the 1-second limit: the short form.
    std::string closed_url;
    {
        qm::fakes::FakeHttpServer fake;
        fake.start();
        closed_url = fake.base_url();
    }
    qm::fakes::FakeHttpServer slow;
    slow.server().Get("/health", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        res.status = 200;
    });
    slow.start();
    for (const auto& url : {closed_url, slow.base_url()}) {
        SCOPED_TRACE(url);
        ::setenv("QUILLMARK_LLM_URL", url.c_str(), 1);
        auto start = std::chrono::steady_clock::now();
        auto r = ls::check_ollama();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->dump(), R"({"installed":true,"online":false})");
    }
    ::unsetenv("QUILLMARK_LLM_URL");
}
