#include "llm_server/llm_server.hpp"

#include <unistd.h>

#include <chrono>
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
    ls::StartOptions options(std::chrono::milliseconds wait = 300ms) const { return {root, wait}; }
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
    EXPECT_EQ(ls::start_server()->dump(), R"({"message":"Server is already running","status":"already_running"})");
    EXPECT_EQ(ls::stop_server().dump(), "true");
    EXPECT_EQ(process_state(pid), 0);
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
