#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/limits.hpp"
#include "core/text.hpp"
#include "fakes/fake_model_server.hpp"
#include "snapshot/snapshot.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vision/vision.hpp"

namespace qm::snapshot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScopedEnv;
using qm::testing::slurp;
using qm::testing::TempDir;

// A cycle whose every step is recorded and scripted.
struct ScriptedCycle {
    TempDir dir;
    std::vector<std::string> analyzed_contexts;
    std::vector<std::string> git_folders;
    std::optional<std::string> title = "main.cpp - quillmark - Visual Studio Code";
    Result<std::string> analysis = std::string("APP: Code\nCURRENT ACTION: editing\nCATEGORY: Coding");
    std::map<std::string, std::string> branches;  // folder -> branch
    bool capture_fails = false;
    bool no_desktop = false;
    std::vector<std::string> calls;  // the steps in the order they ran

    fs::path shot() const { return dir.path() / "capture_120000.png"; }
    fs::path desktop() const { return dir.path() / "Desktop"; }
    fs::path log() const { return dir.path() / "agent_error.log"; }

    CycleSteps steps() {
        std::ofstream(shot()) << "png";
        CycleSteps s;
        s.capture_screen = [this]() -> Result<capture::Screenshot> {
            calls.push_back("capture");
            if (capture_fails) return fail("No screen");
            return capture::Screenshot{"aGVsbG8=", shot()};
        };
        s.analyze = [this](const std::string&, const std::string& task) {
            calls.push_back("analyze");
            analyzed_contexts.push_back(task);
            return analysis;
        };
        s.system_context = [this] {
            calls.push_back("system");
            context::SystemContext system;
            if (title) {
                system.title = title;
                system.app = "code";
                system.file = "main.cpp";
            }
            return system;
        };
        s.git_context = [this](const std::string& folder) -> std::optional<context::GitContext> {
            calls.push_back(fs::exists(shot()) ? "git (screenshot still there)" : "git");
            git_folders.push_back(folder);
            auto it = branches.find(folder);
            if (it == branches.end()) return std::nullopt;
            return context::GitContext{it->second, std::nullopt, false};
        };
        s.desktop_folder = [this]() -> std::optional<fs::path> {
            if (no_desktop) return std::nullopt;
            return desktop();
        };
        s.error_log = log();
        return s;
    }
};

TEST(ContextSnapshot, TaskContextAndMetadataTask) {
    struct Case {
        std::optional<std::string> user_task, jira_ticket;
        std::string prompt_context;
        std::optional<std::string> metadata_task;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "General", std::nullopt},
        {std::string(""), std::string("PROJ-1"), "", std::string("")},
        {std::nullopt, std::string("PROJ-1"), "PROJ-1", std::string("PROJ-1")},
        {std::string("Write docs"), std::string("PROJ-1"), "Write docs", std::string("Write docs")},
    };
    for (const auto& c : cases) {
        ScriptedCycle cycle;
        auto snapshot = build_context_snapshot(c.user_task, c.jira_ticket, cycle.steps());
        ASSERT_TRUE(snapshot);
        ASSERT_EQ(cycle.analyzed_contexts.size(), 1u);
        EXPECT_EQ(cycle.analyzed_contexts[0], c.prompt_context);
        EXPECT_EQ(snapshot->metadata.task, c.metadata_task);
        EXPECT_EQ(snapshot->category, "Coding");
        EXPECT_FALSE(fs::exists(cycle.shot())) << "the screenshot is removed after the cycle";
    }
}

TEST(ContextSnapshot, FailedAnalysisFallsBackAndLogs) {
    ScriptedCycle cycle;
    cycle.analysis = fail("Request failed: connection refused");
    ::testing::internal::CaptureStdout();
    auto first = build_context_snapshot(std::nullopt, std::nullopt, cycle.steps());
    auto second = build_context_snapshot(std::nullopt, std::nullopt, cycle.steps());
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->description, "Screen analysis failed. Category: General");
    EXPECT_EQ(first->category, "General");
    const std::string line = "[Agent] AI Analysis Failed: Request failed: connection refused\n";
    EXPECT_EQ(slurp(cycle.log()), line + line);
    EXPECT_NE(out.find(line), std::string::npos);
}

TEST(ContextSnapshot, FailedCaptureAnswersItsErrorAndLogsNothing) {
    ScriptedCycle cycle;
    cycle.capture_fails = true;
    auto snapshot = build_context_snapshot(std::nullopt, std::nullopt, cycle.steps());
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error(), "No screen");
    EXPECT_TRUE(cycle.analyzed_contexts.empty());
    EXPECT_FALSE(fs::exists(cycle.log()));
}

TEST(ContextSnapshot, WhereTheBranchComesFrom) {
    struct Case {
        const char* what;
        bool window;
        bool project_exists;
        bool project_is_checkout;
        std::optional<std::string> branch;
        size_t probes;
    };
    const Case cases[] = {
        {"project checkout with a window", true, true, true, std::string("feature"), 1},
        {"project checkout without a window", false, true, true, std::string("main"), 1},
        {"project folder that is no checkout", true, true, false, std::string("main"), 2},
        {"no project folder", true, false, false, std::string("main"), 1},
    };
    for (const auto& c : cases) {
        ScriptedCycle cycle;
        if (!c.window) cycle.title.reset();
        const std::string project = (cycle.desktop() / "Quillmark.AI").string();
        if (c.project_exists) fs::create_directories(project);
        if (c.project_is_checkout) cycle.branches[project] = "feature";
        cycle.branches["."] = "main";
        auto snapshot = build_context_snapshot(std::nullopt, std::nullopt, cycle.steps());
        ASSERT_TRUE(snapshot) << c.what;
        EXPECT_EQ(snapshot->metadata.branch, c.branch) << c.what;
        EXPECT_EQ(cycle.git_folders.size(), c.probes) << c.what;
        EXPECT_EQ(cycle.git_folders.back(), c.branch == "feature" ? project : ".") << c.what;
    }
}

TEST(ContextSnapshot, WithoutADesktopTheProjectIsLookedForInTheWorkingFolder) {
    ScriptedCycle cycle;
    cycle.no_desktop = true;
    const fs::path old = fs::current_path();
    fs::current_path(cycle.dir.path());
    fs::create_directories("Quillmark.AI");
    const std::string project = (fs::path(".") / "Quillmark.AI").string();
    cycle.branches[project] = "feature";
    cycle.branches["."] = "main";
    auto snapshot = build_context_snapshot(std::nullopt, std::nullopt, cycle.steps());
    fs::current_path(old);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->metadata.branch, std::optional<std::string>("feature"));
    EXPECT_EQ(cycle.git_folders, std::vector<std::string>{project});
}

TEST(ContextSnapshot, StepsRunInOrderAndTheScreenshotGoesLast) {
    ScriptedCycle cycle;
    cycle.branches["."] = "main";
    auto snapshot = build_context_snapshot(std::nullopt, std::nullopt, cycle.steps());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(cycle.calls, (std::vector<std::string>{"capture", "analyze", "system", "git (screenshot still there)"}));
    EXPECT_FALSE(fs::exists(cycle.shot()));
    EXPECT_EQ(snapshot->metadata.file, std::optional<std::string>("main.cpp"));
    EXPECT_EQ(snapshot->metadata.app, std::optional<std::string>("code"));
    EXPECT_EQ(snapshot->metadata.language, std::nullopt);
}

TEST(ContextSnapshot, JsonShape) {
    ContextSnapshot snapshot{"Editing code", "Coding", {std::nullopt, "main.cpp", "code", std::nullopt, std::nullopt}};
    EXPECT_EQ(to_json(snapshot).dump(),
              R"({"vector":[],"dimension":0,"description":"Editing code","category":"Coding",)"
              R"("metadata":{"task":null,"file":"main.cpp","app":"code","branch":null,"language":null}})");
}

// The real vision client against the fake model server, through the blocking pool.
TEST(ContextSnapshot, RealAnalysisThroughTheFakeModelServer) {
    fakes::FakeModelServer model;
    ScopedEnv url("QUILLMARK_LLM_URL", model.base_url());
    model.enqueue(fakes::ModelReply::content(
        "APP: Terminal\nWINDOW TITLE: tests\nCURRENT ACTION: running the test suite\nCATEGORY: Testing"));
    ScriptedCycle cycle;
    CycleSteps steps = cycle.steps();
    steps.analyze = [](const std::string& image, const std::string& task) {
        return vision::analyze_image_with_vision(image, task);
    };
    auto snapshot = build_context_snapshot(std::nullopt, std::string("PROJ-9"), steps);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->category, "Testing");
    ASSERT_EQ(model.chat_requests().size(), 1u);
    EXPECT_NE(model.chat_requests()[0].body.find("TASK CONTEXT: PROJ-9"), std::string::npos);
    EXPECT_NE(model.chat_requests()[0].body.find("data:image/png;base64,aGVsbG8="), std::string::npos);

    model.stop();
    auto fallback = build_context_snapshot(std::nullopt, std::nullopt, steps);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->description, "Screen analysis failed. Category: General");
    EXPECT_EQ(slurp(cycle.log()).rfind("[Agent] AI Analysis Failed: Request failed: ", 0), 0u);
}

// A faulty server on the model's port answering megabytes: the description that the
// page stores and the sync uploads stays within its bound, with one line said.
TEST(ContextSnapshot, AnAnswerOfMegabytesGivesABoundedDescription) {
    fakes::FakeModelServer model;
    ScopedEnv url("QUILLMARK_LLM_URL", model.base_url());
    std::string answer = "APP: Terminal\nVISIBLE CONTENT: caf\xC3\xA9";
    while (answer.size() < 3'500'000) answer += " build line " + std::to_string(answer.size()) + " \xE2\x9C\x93";
    answer += "\nCATEGORY: Coding";
    model.enqueue(fakes::ModelReply::content(answer));
    ScriptedCycle cycle;
    CycleSteps steps = cycle.steps();
    steps.analyze = [](const std::string& image, const std::string& task) {
        return vision::analyze_image_with_vision(image, task);
    };

    ::testing::internal::CaptureStdout();
    auto snapshot = build_context_snapshot(std::nullopt, std::nullopt, steps);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_LE(snapshot->description.size(), limits::kDescriptionBytes);
    EXPECT_GT(snapshot->description.size(), limits::kDescriptionBytes - 64);
    EXPECT_TRUE(is_valid_utf8(snapshot->description));
    EXPECT_TRUE(snapshot->description.starts_with("APP: Terminal VISIBLE CONTENT: caf\xC3\xA9 build line "));
    const std::string line = "[Qwen3VL] Cut the answer from ";
    const auto first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out.substr(0, 500);
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out.substr(0, 500);
    EXPECT_FALSE(fs::exists(cycle.log())) << "the analysis did not fail";
}

}  // namespace
}  // namespace qm::snapshot
