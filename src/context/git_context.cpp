#include <sys/stat.h>

#include "context/context.hpp"
#include "core/unicode.hpp"
#include "process/process.hpp"

namespace qm::context {

namespace {

struct GitRun {
    bool succeeded = false;  // ended with status 0
    std::string out;
};

// One git query in `folder`. The repository's own configuration may name programs
// (hooks, an fsmonitor, a signature checker); a probe must never run them, and it
// must never take the index lock that the developer's own git needs.
std::optional<GitRun> run_git(const GitProbe& probe, const std::string& folder,
                              std::initializer_list<const char*> args) {
    process::Command command;
    command.program = probe.git;
    command.args = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                    "-c", "log.showSignature=false"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.working_dir = folder;
    command.env = {{"GIT_OPTIONAL_LOCKS", "0"}};
    command.in = process::Stdio::null();
    command.err = process::Stdio::null();
    auto done = process::run(std::move(command), probe.timeout);
    // Not started, or killed at the time-out: the query failed either way.
    if (!done || done->timed_out) return std::nullopt;
    GitRun result;
    result.succeeded = done->status.success();
    result.out = std::move(done->out);
    return result;
}

}  // namespace

std::optional<GitContext> get_git_context(const std::string& folder) {
    return get_git_context(folder, GitProbe{});
}

std::optional<GitContext> get_git_context(const std::string& folder, const GitProbe& probe) {
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) return std::nullopt;

    auto branch = run_git(probe, folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!branch || !branch->succeeded) return std::nullopt;

    GitContext context;
    context.branch = std::string(unicode::trim(unicode::utf8_lossy(branch->out)));

    // Whatever its status, any output means changes.
    auto status = run_git(probe, folder, {"status", "--porcelain"});
    context.has_changes = status && !status->out.empty();

    auto log = run_git(probe, folder, {"log", "-1", "--pretty=%B"});
    if (log && log->succeeded) context.last_commit = std::string(unicode::trim(unicode::utf8_lossy(log->out)));
    return context;
}

ojson to_json(const GitContext& context) {
    ojson out = ojson::object();
    out["branch"] = context.branch;
    out["last_commit"] = optional_json(context.last_commit);
    out["has_changes"] = context.has_changes;
    return out;
}

}  // namespace qm::context
