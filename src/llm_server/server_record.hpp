// The record of the model server this program started, kept beside the local store,
// so that a later run can end a server that outlived the run that started it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace qm::llm_server {

struct ServerRecord {
    pid_t pid = 0;
    uint64_t start_time = 0;  // of /proc/<pid>/stat: a pid used again has another
    std::string boot_id;
    pid_t program_pid = 0;  // the program that started it
    uint64_t program_start_time = 0;
};

// <local data dir>/Quillmark/llama-server.json, beside the store.
std::filesystem::path default_record_path();

// The record of a server this program has just started; nothing when /proc does not
// tell (the server has already gone).
std::optional<ServerRecord> record_of_our_server(pid_t server);

// Written whole (a new file renamed into place), owner-only in an owner-only folder.
Result<void> write_record(const std::filesystem::path& path, const ServerRecord& record);
// Nothing when the file is missing, unreadable or malformed.
std::optional<ServerRecord> read_record(const std::filesystem::path& path);
void remove_record(const std::filesystem::path& path);

// When the record names a server that an earlier run of the program started, that
// still runs (same boot, pid, start time and user) while that run has ended, ends it
// and waits (bounded) until it is gone. Anything else is left alone. Answers the pid
// ended.
std::optional<pid_t> end_left_over_server(const std::filesystem::path& record_path);

}  // namespace qm::llm_server
