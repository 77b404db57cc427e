// One capture cycle: the screen, described by the local vision model, classified,
// with the foreground window and the git branch of the moment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "capture/capture.hpp"
#include "context/context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::snapshot {

inline constexpr const char* kAnalysisFailedDescription = "Screen analysis failed. Category: General";
inline constexpr const char* kErrorLogFile = "agent_error.log";
inline constexpr const char* kProjectFolder = "Quillmark.AI";

struct SnapshotMetadata {
    std::optional<std::string> task;
    std::optional<std::string> file;
    std::optional<std::string> app;
    std::optional<std::string> branch;
    std::optional<std::string> language;  // never known
};

struct ContextSnapshot {
    std::string description;
    std::string category;
    SnapshotMetadata metadata;
};

// {"vector": [], "dimension": 0, "description", "category", "metadata"}
ojson to_json(const ContextSnapshot& snapshot);

// The pieces a cycle is made of; the defaults are the real ones. Tests swap some.
struct CycleSteps {
    std::function<Result<capture::Screenshot>()> capture_screen;
    std::function<Result<std::string>(const std::string& base64_png, const std::string& task_context)> analyze;
    std::function<context::SystemContext()> system_context;
    std::function<std::optional<context::GitContext>(const std::string& folder)> git_context;
    std::function<std::optional<std::filesystem::path>()> desktop_folder;
    std::filesystem::path error_log = kErrorLogFile;  // relative to the working folder
};
CycleSteps real_cycle_steps();

// The blocking body of a cycle. Fails only when the screen cannot be captured; a
// failed analysis falls back to kAnalysisFailedDescription with a line in the error log.
Result<ContextSnapshot> build_context_snapshot(const std::optional<std::string>& user_task,
                                               const std::optional<std::string>& jira_ticket,
                                               const CycleSteps& steps = real_cycle_steps());

// The command: runs the body as blocking work of the run time (on the calling task's
// own thread), so the thread that delivers commands is never held; a body that ends
// abnormally is answered "Task join error: " and its description.
Result<ContextSnapshot> capture_context_snapshot(const std::optional<std::string>& user_task,
                                                 const std::optional<std::string>& jira_ticket);

}  // namespace qm::snapshot
