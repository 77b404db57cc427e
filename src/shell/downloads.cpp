#include "shell/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/bridge.hpp"

namespace fs = std::filesystem;

namespace qm::shell {
namespace {

constexpr int kMaxCopies = 10000;

}  // namespace

std::string safe_file_name(std::string_view suggested) {
    if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
        suggested.remove_prefix(slash + 1);
    }
    std::string name;
    for (char c : suggested) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) continue;
        name += c;
    }
    // Leading dots would hide the file or climb a folder.
    const auto first = name.find_first_not_of(". ");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name.empty() ? std::string("download") : name;
}

bool is_page_file(std::string_view uri, std::string_view dev_address) {
    constexpr std::string_view kBlob = "blob:";
    return uri.starts_with(kBlob) && is_app_address(uri.substr(kBlob.size()), dev_address);
}

Result<fs::path> free_file_path(const fs::path& dir, std::string_view name,
                                const std::function<bool(const fs::path&)>& taken) {
    const std::string file(name);
    // "report.pdf" -> "report" + ".pdf"; a name without an extension keeps it whole.
    const auto dot = file.find_last_of('.');
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? file.substr(0, dot) : file;
    const std::string ext = has_ext ? file.substr(dot) : std::string();
    for (int n = 0; n <= kMaxCopies; ++n) {
        fs::path candidate = dir / (n == 0 ? file : stem + " (" + std::to_string(n) + ")" + ext);
        if (!taken(candidate)) return candidate;
    }
    return fail("no free file name for " + file + " in " + dir.string());
}

Result<fs::path> reserve_download_path(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("cannot create the folder " + dir.string() + ": " + ec.message());
    std::string last_error;
    auto taken = [&last_error](const fs::path& candidate) {
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ::close(fd);
            return false;
        }
        if (errno != EEXIST) last_error = std::strerror(errno);
        // Anything but "exists" will not improve with another name: stop early.
        return errno == EEXIST;
    };
    auto path = free_file_path(dir, safe_file_name(name), taken);
    if (!path) return path;
    if (!last_error.empty()) return fail("cannot create " + path->string() + ": " + last_error);
    return path;
}

}  // namespace qm::shell
