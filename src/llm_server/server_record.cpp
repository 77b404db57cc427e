#include "llm_server/server_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/file_modes.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "process/proc_info.hpp"
#include "process/process.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;

namespace qm::llm_server {
namespace {

// A server ended with SIGKILL is gone within milliseconds; one stuck in the kernel
// must not hold the Start for long.
constexpr auto kEndWait = std::chrono::seconds(3);

bool still_the_same(pid_t pid, uint64_t start_time) {
    auto info = process::process_info(pid);
    return info && info->state != 'Z' && info->start_time == start_time;
}

}  // namespace

fs::path default_record_path() { return fs::path(store::local_data_dir()) / "Quillmark" / "llama-server.json"; }

std::optional<ServerRecord> record_of_our_server(pid_t server) {
    auto info = process::process_info(server);
    auto ours = process::process_info(::getpid());
    if (!info || !ours) return std::nullopt;
    return ServerRecord{server, info->start_time, process::boot_id(), ::getpid(), ours->start_time};
}

Result<void> write_record(const fs::path& path, const ServerRecord& record) {
    ojson text = ojson::object();
    text["pid"] = record.pid;
    text["start_time"] = record.start_time;
    text["boot_id"] = record.boot_id;
    text["program_pid"] = record.program_pid;
    text["program_start_time"] = record.program_start_time;
    const std::string content = text.dump() + "\n";

    store::create_store_folder(path.string());
    const fs::path partial = path.string() + ".new";
    ::unlink(partial.c_str());
    process::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fail(process::os_error_text(errno));
    for (size_t written = 0; written < content.size();) {
        ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::unlink(partial.c_str());
            return fail(process::os_error_text(error));
        }
        written += static_cast<size_t>(n);
    }
    fd.reset();
    if (::rename(partial.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(partial.c_str());
        return fail(process::os_error_text(error));
    }
    return {};
}

std::optional<ServerRecord> read_record(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    try {
        const json text = json::parse(content.str());
        ServerRecord record;
        record.pid = text.at("pid").get<pid_t>();
        record.start_time = text.at("start_time").get<uint64_t>();
        record.boot_id = text.at("boot_id").get<std::string>();
        record.program_pid = text.at("program_pid").get<pid_t>();
        record.program_start_time = text.at("program_start_time").get<uint64_t>();
        if (record.pid <= 0 || record.program_pid <= 0) return std::nullopt;
        return record;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

void remove_record(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::optional<pid_t> end_left_over_server(const fs::path& record_path) {
    const auto record = read_record(record_path);
    if (!record || record->boot_id.empty() || record->boot_id != process::boot_id()) return std::nullopt;
    const auto server = process::process_info(record->pid);
    if (!server || server->state == 'Z' || server->start_time != record->start_time || server->uid != ::getuid())
        return std::nullopt;
    // A program still running (another window of ours, or this one) keeps its server.
    if (still_the_same(record->program_pid, record->program_start_time)) return std::nullopt;

    if (::kill(record->pid, SIGKILL) != 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + kEndWait;
    while (still_the_same(record->pid, record->start_time) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log_line("[Quillmark] Ended the model server (process " + std::to_string(record->pid) +
             ") that an earlier run left running");
    if (!still_the_same(record->pid, record->start_time)) remove_record(record_path);
    return record->pid;
}

}  // namespace qm::llm_server
