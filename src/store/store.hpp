// The local store: where "dev-agent.db" lives and how every operation opens it.
// Each operation opens its own connection and closes it before it returns; one
// idle connection per process keeps the write-ahead log between operations.
#pragma once

#include <string>

#include "core/result.hpp"
#include "store/db.hpp"

namespace qm::store {

// READWRITE | CREATE | URI | NOMUTEX
constexpr int kOpenFlags = 0x8046;
constexpr int kBusyTimeoutMs = 5000;

// The XDG data home ($XDG_DATA_HOME when absolute, else ~/.local/share);
// "." when no home folder can be found.
std::string local_data_dir();

// <local data dir>/Quillmark/dev-agent.db
std::string store_path();

// Creates the store's folder (0700) with any missing parents, or takes the group
// and other bits off an existing one; failures are left for the open to report.
void create_store_folder(const std::string& path);

// Opens a connection on path with the store's flags and busy time-out. The store
// holds sign-in tokens, so the file is kept owner-only (created 0600; an existing
// file and its folder lose their group and other bits, and gain none). The first open
// of a store file in the process applies ensure_schema's statements, so whichever
// command comes first finds the tables; later opens of that file run none.
Result<db::Connection> open_store(const std::string& path);

// The shared opener for every operation that holds no agent: store path, folder
// created when missing, connection or SQLite's error message.
Result<db::Connection> get_db_conn();

// The store's tables and the later columns, applied on every call (the agent's
// construction); each statement's failure is ignored.
void ensure_schema(const std::string& db_path);

}  // namespace qm::store
