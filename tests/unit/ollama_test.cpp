#include "llm_server/ollama.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace ls = qm::llm_server;

namespace {

using qm::testing::slurp;

// A folder of fake programs put first on PATH for the life of the fixture.
class FakePrograms : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qm-ollama-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // A program that notes its arguments in "<name>.args", then runs `body`.
    void program(const std::string& name, const std::string& body) {
        auto path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << (dir_ / (name + ".args")).string() << "'\n"
                            << body << "\n";
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    }
    fs::path args_of(const std::string& name) const { return dir_ / (name + ".args"); }

    fs::path dir_;
    std::string old_path_;
};

struct Events {
    std::vector<std::string> payloads;
    qm::EventSink sink() {
        return [this](const std::string& name, const qm::ojson& payload) {
            EXPECT_EQ(name, "ollama-progress");
            payloads.push_back(payload.dump());
        };
    }
};

std::string progress(const std::string& status) {
    return R"({"status":")" + status + R"(","completed":null,"total":null})";
}

using OllamaTest = FakePrograms;

TEST_F(OllamaTest, PullSendsOneEventPerLineInOrder) {
    struct Case {
        const char* name;
        const char* body;
        std::vector<std::string> events;
        std::optional<std::string> error;
        // clang-format off
    } cases[] = {
        {"three lines then failure", "printf 'pulling manifest\\nverifying\\nerror: gone\\n'; exit 1",
         {progress("pulling manifest"), progress("verifying"), progress("error: gone")},
         "Failed to pull model: pulling manifest\nverifying\nerror: gone\n"},
        {"silent success", "exit 0", {}, std::nullopt},
        {"CRLF and a last line without LF", "printf 'a\\r\\n\\nb'", {progress("a"), progress(""), progress("b")},
         std::nullopt},
        {"invalid UTF-8 line skipped", "printf 'ok\\nbad \\377\\nend\\n'", {progress("ok"), progress("end")},
         std::nullopt},
        {"killed", "echo half; kill -KILL $$", {progress("half")}, "Failed to pull model: half\n"},
        {"heavy stderr", "head -c 1000000 /dev/zero >&2; echo done", {progress("done")}, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        program("ollama", c.body);
        Events events;
        auto r = ls::pull_model("qwen:7b", events.sink());
        EXPECT_EQ(events.payloads, c.events);
        EXPECT_EQ(slurp(args_of("ollama")), "pull qwen:7b\n");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->dump(), R"({"model":"qwen:7b","success":true})");
        }
    }
}

TEST_F(OllamaTest, PullGoesOnWhenAnEventCannotBeSent) {
    program("ollama", "echo one; echo two");
    int calls = 0;
    auto r = ls::pull_model("m", [&](const std::string&, const qm::ojson&) {
        ++calls;
        throw std::runtime_error("page gone");
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(calls, 2);
}

TEST_F(OllamaTest, PullRefusesANameThatReadsAsAnOption) {
    program("ollama", "echo ran");
    Events events;
    for (const char* name : {"-h", "--insecure"}) {
        auto r = ls::pull_model(name, events.sink());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Invalid model name: a model name cannot begin with \"-\"");
    }
    EXPECT_TRUE(events.payloads.empty());
    EXPECT_FALSE(fs::exists(args_of("ollama")));
}

TEST_F(OllamaTest, WithoutTheRuntimeTheFallbackIsLoggedAndTheLaunchFails) {
    testing::internal::CaptureStdout();
    auto started = ls::start_ollama();
    Events events;
    auto pulled = ls::pull_model("m", events.sink());
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "[Ollama] Using fallback 'ollama' command\n[Ollama] Using fallback 'ollama' command\n");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Failed to start Ollama (ollama): No such file or directory");
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(), "Failed to spawn ollama (ollama): No such file or directory");
}

TEST_F(OllamaTest, StartLaunchesTheServiceAndAnswersAtOnce) {
    program("ollama", "sleep 0.3");
    testing::internal::CaptureStdout();
    auto r = ls::start_ollama();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // "which" found it
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"started":true})");
    for (int i = 0; i < 300 && slurp(args_of("ollama")).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slurp(args_of("ollama")), "serve\n");
}

TEST_F(OllamaTest, InstallOpensTheDownloadPageAndReportsNoSuccess) {
    program("xdg-open", "exit 0");
    auto answer = ls::install_ollama();
    EXPECT_EQ(answer.dump(),
              R"({"message":"Manual installation required on this OS. Opening download page.","success":false})");
    for (int i = 0; i < 300 && slurp(args_of("xdg-open")).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slurp(args_of("xdg-open")), std::string(ls::kOllamaDownloadUrl) + "\n");

    // Without an opener the answer is the same.
    fs::remove(dir_ / "xdg-open");
    ::setenv("PATH", dir_.c_str(), 1);
    EXPECT_EQ(ls::install_ollama().dump(), answer.dump());
}

}  // namespace
