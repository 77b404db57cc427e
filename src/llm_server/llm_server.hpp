// The local model server (llama-server): started as our child, stopped on request,
// and asked over HTTP whether it answers.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "core/json.hpp"
#include "core/result.hpp"
#include "process/process.hpp"

namespace qm::llm_server {

// The one server process that start_server launched, if any.
struct ServerProcess {
    // Timed, so that the program's end need not wait out a start in progress.
    std::timed_mutex mutex;
    std::optional<process::Child> child;
    std::filesystem::path record;  // where the held server is written down
};

// Never destroyed: tearing the process down must not touch a running server.
extern ServerProcess& SERVER_PROCESS;

// The first folder holding "local_llm/bin": from the executable's folder up to 6
// folders, then from the working folder up to 4. QUILLMARK_PROJECT_ROOT, when set,
// stands in for the executable's folder.
std::optional<std::filesystem::path> find_project_root();
// The search itself, from given folders (nothing: that half is skipped).
std::optional<std::filesystem::path> find_project_root_from(
    const std::optional<std::filesystem::path>& executable_dir,
    const std::optional<std::filesystem::path>& working_dir);

struct StartOptions {
    std::optional<std::filesystem::path> project_root;  // nothing: find_project_root()
    std::chrono::milliseconds startup_wait{2000};       // how long the server must survive
    std::optional<std::filesystem::path> record_path;   // nothing: default_record_path()
    int port = 8080;                                    // whose holder a failed start names
};

// "started" or "already_running", or an error text for the page.
Result<ojson> start_server();
Result<ojson> start_server(ServerProcess& slot, const StartOptions& options);

// Kills and reaps the held server; always true.
ojson stop_server();
ojson stop_server(ServerProcess& slot);

// As the program ends (its window closed, or a signal): kills the held server and
// reaps it, like Stop, but waits at most `lock_wait` for a start in progress; then the
// server's death signal still ends it as the process exits.
void end_with_program();
void end_with_program(ServerProcess& slot, std::chrono::milliseconds lock_wait);

// Whether a model server answers GET /health within 1 second.
Result<ojson> check_ollama();

// The log file below the project root, "/"-separated.
inline constexpr const char* kServerLogPath = "apps/agent/src/server.log";

}  // namespace qm::llm_server
