#include "store/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "core/file_modes.hpp"

namespace qm::store {
namespace fs = std::filesystem;

namespace {

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return {};
}

// Closing the last connection on a store checkpoints its write-ahead log, deletes it
// and syncs the disk four times; every operation would pay that on its own close.
// One idle connection held for the life of the process keeps the log in place, so
// each operation's own connection opens and closes cheaply. It runs no statement
// after its first read and is only touched under its lock.
class LogKeeper {
public:
    void keep(const std::string& path) {
        struct stat st = {};
        if (::stat(path.c_str(), &st) != 0) return;  // not created yet: the next open keeps it
        std::lock_guard lock(mutex_);
        if (conn_ && path == path_ && st.st_dev == dev_ && st.st_ino == ino_) return;
        // Another store, or the file was replaced: let go of the old one first, so a
        // log of a deleted file cannot outlive it next to the new one.
        conn_.reset();
        auto conn = db::Connection::open(path, kOpenFlags & ~SQLITE_OPEN_CREATE, kBusyTimeoutMs);
        if (!conn || !in_wal_mode(*conn)) return;
        path_ = path;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        conn_ = std::move(*conn);
    }

private:
    // Only a connection that has read in write-ahead mode holds the log open; a
    // store not yet in that mode is tried again at its next open.
    static bool in_wal_mode(db::Connection& conn) {
        auto mode = conn.prepare("PRAGMA journal_mode");
        return mode && mode->step() == db::Step::Row && mode->text(0) == "wal";
    }

    std::mutex mutex_;
    std::optional<db::Connection> conn_;
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

LogKeeper& log_keeper() {
    static auto* keeper = new LogKeeper();  // lives as long as the process
    return *keeper;
}

// The tables, the later columns and the indexes; each statement's failure is ignored.
// True when the tables are there afterwards.
bool apply_schema(db::Connection& conn) {
    auto tables = conn.exec(
        "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE IF NOT EXISTS reports ("
        "id INTEGER PRIMARY KEY, description TEXT, activity_type TEXT, "
        "synced INTEGER DEFAULT 0, created_at TEXT DEFAULT CURRENT_TIMESTAMP)");
    conn.exec("ALTER TABLE reports ADD COLUMN jira_ticket_id TEXT");
    conn.exec("ALTER TABLE reports ADD COLUMN duration_seconds INTEGER DEFAULT 30");
    // Today's history reads a day's range of created_at; the index keeps that fast
    // however many years of reports the store holds.
    conn.exec("CREATE INDEX IF NOT EXISTS reports_created_at ON reports (created_at)");
    // The sync cycle reads unsynced rows in id order; this keeps that read small
    // however many synced reports the store holds.
    conn.exec("CREATE INDEX IF NOT EXISTS reports_unsynced ON reports (id) WHERE synced = 0");
    // Several threads write the store (commands, the sync thread, sign-in listeners);
    // write-ahead logging lets readers go on while one writes and keeps commits cheap.
    conn.exec("PRAGMA journal_mode=WAL");
    return tables.has_value();
}

// Any command may be the first on a fresh home (a sign-in before the agent is built),
// so the first open of a store file in the process makes sure its tables are there;
// later opens of that file only look it up. A file put in the place of a known one
// (another inode) is another store.
class SchemaKeeper {
public:
    // Applies the schema unless this file is known to hold it.
    void apply_once(const std::string& path, db::Connection& conn) {
        if (auto key = key_of(path); key && !known(*key)) apply(path, conn);
    }

    // Applies the schema and, when the tables are there, remembers the file. Two first
    // opens at once may both apply it, which is harmless.
    void apply(const std::string& path, db::Connection& conn) {
        if (!apply_schema(conn)) return;
        if (auto key = key_of(path)) {
            std::lock_guard lock(mutex_);
            ready_.insert(*key);
        }
    }

private:
    using Key = std::tuple<std::string, dev_t, ino_t>;

    static std::optional<Key> key_of(const std::string& path) {
        struct stat st = {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return Key{path, st.st_dev, st.st_ino};
    }

    bool known(const Key& key) {
        std::lock_guard lock(mutex_);
        return ready_.contains(key);
    }

    std::mutex mutex_;
    std::set<Key> ready_;
};

SchemaKeeper& schema_keeper() {
    static auto* keeper = new SchemaKeeper();  // lives as long as the process
    return *keeper;
}

// Opens a connection with the store's flags, modes and write-ahead log kept.
Result<db::Connection> open_connection(const std::string& path) {
    fs::path folder = fs::path(path).parent_path();
    if (!folder.empty()) restrict_to_owner(folder);
    // Create the file ourselves so it is never readable by others, not even briefly.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else {
        restrict_to_owner(path);
    }
    log_keeper().keep(path);
    auto conn = db::Connection::open(path, kOpenFlags, kBusyTimeoutMs);
    // In write-ahead mode a commit need not wait for the disk: a report is saved on
    // the main thread, which must not stall. The database stays consistent on a crash.
    if (conn) conn->exec("PRAGMA synchronous=NORMAL");
    return conn;
}

}  // namespace

std::string local_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    std::string home = home_dir();
    if (home.empty()) return ".";
    return (fs::path(home) / ".local" / "share").string();
}

std::string store_path() { return (fs::path(local_data_dir()) / "Quillmark" / "dev-agent.db").string(); }

void create_store_folder(const std::string& path) {
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) return;
    std::error_code ignored;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ignored);
    if (mkdir(folder.c_str(), 0700) != 0) restrict_to_owner(folder);
}

Result<db::Connection> open_store(const std::string& path) {
    auto conn = open_connection(path);
    if (conn) schema_keeper().apply_once(path, *conn);
    return conn;
}

Result<db::Connection> get_db_conn() {
    std::string path = store_path();
    create_store_folder(path);
    return open_store(path);
}

void ensure_schema(const std::string& db_path) {
    if (auto conn = open_connection(db_path)) schema_keeper().apply(db_path, *conn);
}

}  // namespace qm::store
