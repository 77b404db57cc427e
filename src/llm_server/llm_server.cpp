#include "llm_server/llm_server.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/endpoints.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/http.hpp"
#include "llm_server/server_record.hpp"
#include "process/proc_info.hpp"

namespace fs = std::filesystem;

namespace qm::llm_server {

ServerProcess& SERVER_PROCESS = *new ServerProcess;

namespace {

constexpr const char* kModelFile = "Qwen3-VL-2B-Instruct-Q3_K_M.gguf";
constexpr const char* kProjectorFile = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf";
constexpr size_t kLogTailChars = 1200;
constexpr const char* kSetupHint = ". Run setup_llm.py first.";

bool is_project_root(const fs::path& folder) {
    std::error_code error;
    return fs::exists(folder / "local_llm" / "bin", error);
}

std::optional<fs::path> search_up(fs::path folder, int folders) {
    // A relative or untidy start ("build", "/a/b/", "a/./b") climbs like the folder
    // it names, and the root found stays valid in the server's own working folder.
    std::error_code error;
    if (fs::path absolute = fs::absolute(folder, error); !error) folder = std::move(absolute);
    folder = folder.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    for (int i = 0; i < folders; ++i) {
        if (is_project_root(folder)) return folder;
        fs::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) break;
        folder = std::move(parent);
    }
    return std::nullopt;
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// A path between double quotes, with '"' and '\' escaped.
std::string quoted(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The last kLogTailChars characters of the log; empty when unreadable or not UTF-8.
std::string log_tail(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    if (!is_valid_utf8(text)) return "";
    size_t start = text.size(), chars = 0;
    while (start > 0 && chars < kLogTailChars) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++chars;
    }
    return text.substr(start);
}

// The first words of a failed start when another program holds the port.
std::string port_taken_text(int port) {
    auto holder = process::loopback_listener(port);
    if (!holder) return "";
    std::string who = holder->pid > 0 ? holder->name + " (process " + std::to_string(holder->pid) + ")"
                                      : std::string("another program");
    return "Port " + std::to_string(port) + " is already in use by " + who +
           ", so the local model server could not start. ";
}

// Kills the child and reaps it within `patience`; one stuck in the kernel past it is
// left to a background reaper. True when it was reaped.
bool kill_and_reap(process::Child& child, std::chrono::milliseconds patience) {
    (void)child.kill();
    bool reaped = false;
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto ended = child.try_wait();
        reaped = ended && ended->has_value();
        if (!ended || reaped || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.detach();
    return reaped;
}

ojson started_answer() {
    ojson answer = ojson::object();
    answer["model"] = endpoints::kLocalModelName;
    answer["pid"] = "managed";
    answer["status"] = "started";
    return answer;
}

ojson already_running_answer() {
    ojson answer = ojson::object();
    answer["message"] = "Server is already running";
    answer["status"] = "already_running";
    return answer;
}

}  // namespace

std::optional<fs::path> find_project_root_from(const std::optional<fs::path>& executable_dir,
                                               const std::optional<fs::path>& working_dir) {
    if (executable_dir) {
        if (auto root = search_up(*executable_dir, 6)) return root;
    }
    if (working_dir) return search_up(*working_dir, 4);
    return std::nullopt;
}

std::optional<fs::path> find_project_root() {
    std::optional<fs::path> executable_dir;
    if (const char* root = std::getenv("QUILLMARK_PROJECT_ROOT"); root && *root) {
        executable_dir = fs::path(root);
    } else {
        std::error_code error;
        fs::path executable = fs::read_symlink("/proc/self/exe", error);
        if (!error) {
            fs::path parent = executable.parent_path();
            executable_dir = parent.empty() ? fs::path(".") : parent;
        }
    }
    std::error_code error;
    std::optional<fs::path> working_dir;
    if (fs::path cwd = fs::current_path(error); !error) working_dir = cwd;
    return find_project_root_from(executable_dir, working_dir);
}

Result<ojson> start_server() { return start_server(SERVER_PROCESS, StartOptions{}); }

Result<ojson> start_server(ServerProcess& slot, const StartOptions& options) {
    std::lock_guard lock(slot.mutex);
    if (slot.child) {
        // A server that has died since is let go (it is reaped by asking), so the
        // Start button can bring it back instead of reporting a dead one as running.
        auto ended = slot.child->try_wait();
        if (!ended || !ended->has_value()) return already_running_answer();
        slot.child.reset();
        remove_record(slot.record);
    }

    auto root = options.project_root ? options.project_root : find_project_root();
    if (!root)
        return fail("Could not find project root (local_llm/bin not found). Run setup_llm.py first.");

    fs::path bin = *root / "local_llm" / "bin";
    fs::path program = bin / "llama-server";
    // Linux builds name the program without ".exe"; the Windows name still serves.
    if (!path_exists(program) && path_exists(bin / "llama-server.exe"))
        program = bin / "llama-server.exe";
    fs::path model = *root / "local_llm" / kModelFile;
    fs::path projector = *root / "local_llm" / kProjectorFile;
    if (!path_exists(program))
        return fail("llama-server not found at " + quoted(program) + kSetupHint);
    if (!path_exists(model)) return fail("Model not found at " + quoted(model) + kSetupHint);
    if (!path_exists(projector))
        return fail("Vision projector not found at " + quoted(projector) + kSetupHint);

    process::Command command;
    command.program = program.string();
    // clang-format off
    command.args = {"-m",           model.string(), "--mmproj",  projector.string(),
                    "--port",       "8080",         "--ctx-size", "4096",
                    "--parallel",   "2",            "--threads",  "2",
                    "--n-gpu-layers", "50"};
    // clang-format on
    command.working_dir = bin.string();
    command.in = process::Stdio::null();

    // Each launch empties the log, so it holds the latest launch only. Without the
    // log's folder the server writes to our own output instead.
    fs::path log = *root / kServerLogPath;
    auto log_file = process::open_output_file(log.string());
    if (log_file) {
        command.out = process::Stdio::to_fd(log_file->get());
        command.err = process::Stdio::to_fd(log_file->get());
    }
    // It dies with us, however we end; a server an earlier run left behind all the
    // same (it would hold the port) is ended first.
    command.end_with_parent = true;
    const fs::path record = options.record_path ? *options.record_path : default_record_path();
    (void)end_left_over_server(record);

    auto child = process::spawn(command);
    if (log_file) log_file->reset();
    if (!child) return fail("Failed to start server: " + child.error());
    // Written before the wait, so a kill -9 during it leaves the server known.
    if (auto ours = record_of_our_server(child->pid())) {
        if (auto written = write_record(record, *ours); !written)
            log_line("[Quillmark] Could not write " + record.string() + ": " + written.error());
    }

    std::this_thread::sleep_for(options.startup_wait);
    auto ended = child->try_wait();
    if (!ended || !ended->has_value()) {
        slot.child = std::move(*child);
        slot.record = record;
        return started_answer();
    }
    remove_record(record);

    const process::ExitStatus& status = **ended;
    std::string code = status.code ? "Some(" + std::to_string(*status.code) + ")" : "None";
    std::string tail = log_file ? log_tail(log) : "";
    std::string detail = tail.empty() ? std::string("See ") + kServerLogPath : "Log tail: " + tail;
    return fail(port_taken_text(options.port) + "llama-server exited during startup (code: " + code + "). " +
                detail);
}

ojson stop_server() { return stop_server(SERVER_PROCESS); }

ojson stop_server(ServerProcess& slot) {
    std::lock_guard lock(slot.mutex);
    std::optional<process::Child> child = std::move(slot.child);
    slot.child.reset();
    // Reaped, so no zombie stays behind; one stuck in the kernel past the grace period
    // is left to a background reaper rather than holding the page, and stays written
    // down until then.
    if (child && kill_and_reap(*child, std::chrono::seconds(1))) remove_record(slot.record);
    return true;
}

void end_with_program() { end_with_program(SERVER_PROCESS, std::chrono::milliseconds(300)); }

void end_with_program(ServerProcess& slot, std::chrono::milliseconds lock_wait) {
    std::unique_lock lock(slot.mutex, std::defer_lock);
    if (!lock.try_lock_for(lock_wait)) return;
    if (!slot.child) return;
    std::optional<process::Child> child = std::move(slot.child);
    slot.child.reset();
    if (kill_and_reap(*child, std::chrono::milliseconds(500))) remove_record(slot.record);
}

Result<ojson> check_ollama() {
    auto response = http::get(endpoints::llm_base_url() + "/health", {}, 1000);
    ojson answer = ojson::object();
    if (!response) {
        answer["installed"] = true;
        answer["online"] = false;
        return answer;
    }
    if (response->ok()) {
        answer["hasVisionModel"] = true;
        answer["installed"] = true;
        answer["models"] = ojson::array({endpoints::kLocalModelName});
        answer["online"] = true;
        return answer;
    }
    answer["error"] = "Local server status: " + response->status_text();
    answer["installed"] = true;
    answer["online"] = false;
    return answer;
}

}  // namespace qm::llm_server
