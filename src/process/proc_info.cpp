#include "process/proc_info.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace qm::process {
namespace {

std::optional<std::string> first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return line;
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The socket inodes listening on `port` at an address a 127.0.0.1 bind clashes with.
std::set<std::string> listening_inodes(int port) {
    // /proc/net/tcp prints each 32-bit word of an address in host byte order.
    static const std::array<std::string, 4> clashing = {
        "0100007F",                          // 127.0.0.1
        "00000000",                          // 0.0.0.0
        "00000000000000000000000000000000",  // ::
        "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
    };
    std::set<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            if (state != "0A") continue;  // LISTEN
            auto colon = local.find(':');
            if (colon == std::string::npos) continue;
            unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
            if (static_cast<int>(local_port) != port) continue;
            std::string address = local.substr(0, colon);
            for (const auto& c : clashing) {
                if (address == c) inodes.insert(inode);
            }
        }
    }
    return inodes;
}

}  // namespace

std::optional<ProcessInfo> process_info(pid_t pid) {
    const fs::path dir = "/proc/" + std::to_string(pid);
    auto stat = first_line(dir / "stat");
    if (!stat) return std::nullopt;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    ProcessInfo info;
    std::string field;
    // Field 3 is the state, field 22 the start time.
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 3) info.state = field.empty() ? 0 : field[0];
        if (number == 22) {
            if (!all_digits(field)) return std::nullopt;
            info.start_time = std::stoull(field);
        }
    }
    if (!fields || info.state == 0) return std::nullopt;

    std::ifstream status(dir / "status");
    bool uid_found = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream ids(line.substr(4));
            unsigned long real = 0;
            uid_found = static_cast<bool>(ids >> real);
            info.uid = static_cast<uid_t>(real);
            break;
        }
    }
    if (!uid_found) return std::nullopt;
    return info;
}

bool is_running(pid_t pid) {
    auto info = process_info(pid);
    return info && info->state != 'Z';
}

std::string boot_id() { return first_line("/proc/sys/kernel/random/boot_id").value_or(""); }

std::optional<PortHolder> loopback_listener(int port) {
    const std::set<std::string> inodes = listening_inodes(port);
    if (inodes.empty()) return std::nullopt;
    std::set<std::string> sockets;
    for (const auto& inode : inodes) sockets.insert("socket:[" + inode + "]");
    // Processes come and go while we look: every step takes an error code, none throws.
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string id = process->path().filename().string();
        if (!all_digits(id)) continue;
        std::error_code fd_error;
        for (fs::directory_iterator fd(process->path() / "fd", fd_error); !fd_error && fd != end;
             fd.increment(fd_error)) {
            std::error_code link_error;
            const fs::path target = fs::read_symlink(fd->path(), link_error);
            if (link_error || !sockets.count(target.string())) continue;
            PortHolder holder;
            holder.pid = static_cast<pid_t>(std::stol(id));
            holder.name = first_line(process->path() / "comm").value_or("");
            if (holder.name.empty()) holder.pid = 0;  // gone meanwhile: no name to give
            return holder;
        }
    }
    return PortHolder{};
}

}  // namespace qm::process
