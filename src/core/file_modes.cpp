#include "core/file_modes.hpp"

#include <sys/stat.h>

namespace qm {
namespace {

constexpr mode_t kGroupAndOther = S_IRWXG | S_IRWXO;

}  // namespace

bool restrict_to_owner(const std::filesystem::path& path) {
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    if ((st.st_mode & kGroupAndOther) == 0) return true;
    return ::chmod(path.c_str(), st.st_mode & 07777 & ~kGroupAndOther) == 0;
}

bool restrict_to_owner(int fd) {
    struct stat st = {};
    if (::fstat(fd, &st) != 0) return false;
    if ((st.st_mode & kGroupAndOther) == 0) return true;
    return ::fchmod(fd, st.st_mode & 07777 & ~kGroupAndOther) == 0;
}

}  // namespace qm
