#include "snapshot/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <system_error>

#include "classify/classify.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "vision/vision.hpp"

namespace qm::snapshot {
namespace {

void append_error_line(const std::filesystem::path& log, const std::string& line) {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::string text = line + "\n";
    [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
    ::close(fd);
}

std::optional<context::GitContext> find_git_context(const context::SystemContext& system, const CycleSteps& steps) {
    if (system.title) {
        auto desktop = steps.desktop_folder();
        std::filesystem::path project = (desktop ? *desktop : std::filesystem::path(".")) / kProjectFolder;
        struct stat st = {};
        if (::stat(project.c_str(), &st) == 0) {
            if (auto git = steps.git_context(project.string())) return git;
        }
    }
    return steps.git_context(".");
}

}  // namespace

ojson to_json(const ContextSnapshot& snapshot) {
    ojson metadata = ojson::object();
    metadata["task"] = optional_json(snapshot.metadata.task);
    metadata["file"] = optional_json(snapshot.metadata.file);
    metadata["app"] = optional_json(snapshot.metadata.app);
    metadata["branch"] = optional_json(snapshot.metadata.branch);
    metadata["language"] = optional_json(snapshot.metadata.language);
    ojson out = ojson::object();
    out["vector"] = ojson::array();
    out["dimension"] = 0;
    out["description"] = snapshot.description;
    out["category"] = snapshot.category;
    out["metadata"] = std::move(metadata);
    return out;
}

CycleSteps real_cycle_steps() {
    CycleSteps steps;
    steps.capture_screen = [] { return capture::capture_screen(); };
    steps.analyze = [](const std::string& image, const std::string& task) {
        return vision::analyze_image_with_vision(image, task);
    };
    steps.system_context = [] { return context::get_system_context(); };
    steps.git_context = [](const std::string& folder) { return context::get_git_context(folder); };
    steps.desktop_folder = [] { return capture::user_desktop_folder(); };
    return steps;
}

Result<ContextSnapshot> build_context_snapshot(const std::optional<std::string>& user_task,
                                               const std::optional<std::string>& jira_ticket,
                                               const CycleSteps& steps) {
    auto screenshot = steps.capture_screen();
    if (!screenshot) return fail(screenshot.error());

    const std::optional<std::string> task = user_task ? user_task : jira_ticket;
    auto analysis = steps.analyze(screenshot->base64, task.value_or("General"));
    std::string analysis_text;
    if (analysis) {
        analysis_text = std::move(*analysis);
    } else {
        std::string line = "[Agent] AI Analysis Failed: " + analysis.error();
        log_line(line);
        append_error_line(steps.error_log, line);
        analysis_text = kAnalysisFailedDescription;
    }

    ContextSnapshot snapshot;
    std::tie(snapshot.description, snapshot.category) = classify::parse_analysis(analysis_text);

    const context::SystemContext system = steps.system_context();
    const auto git = find_git_context(system, steps);

    std::error_code ignored;
    if (!screenshot->path.empty()) std::filesystem::remove(screenshot->path, ignored);

    snapshot.metadata.task = task;
    snapshot.metadata.file = system.file;
    snapshot.metadata.app = system.app;
    if (git) snapshot.metadata.branch = git->branch;
    return snapshot;
}

Result<ContextSnapshot> capture_context_snapshot(const std::optional<std::string>& user_task,
                                                 const std::optional<std::string>& jira_ticket) {
    try {
        return Runtime::global().run_blocking(
            [&user_task, &jira_ticket] { return build_context_snapshot(user_task, jira_ticket); });
    } catch (const std::exception& e) {
        return fail(std::string("Task join error: ") + e.what());
    } catch (...) {
        return fail("Task join error: the capture job ended abnormally");
    }
}

}  // namespace qm::snapshot
