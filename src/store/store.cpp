#include "store/store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/file_modes.hpp"

namespace qm::store {
namespace fs = std::filesystem;

namespace {

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    return {};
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
    fs::path folder = fs::path(path).parent_path();
    if (!folder.empty()) restrict_to_owner(folder);
    // Create the file ourselves so it is never readable by others, not even briefly.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else {
        restrict_to_owner(path);
    }
    auto conn = db::Connection::open(path, kOpenFlags, kBusyTimeoutMs);
    // In write-ahead mode a commit need not wait for the disk: a report is saved on
    // the main thread, which must not stall. The database stays consistent on a crash.
    if (conn) conn->exec("PRAGMA synchronous=NORMAL");
    return conn;
}

Result<db::Connection> get_db_conn() {
    std::string path = store_path();
    create_store_folder(path);
    return open_store(path);
}

}  // namespace qm::store
