// Owner-only access for files that hold private data (the store, screenshots),
// without ever granting a right the owner took away.
#pragma once

#include <filesystem>

namespace qm {

// Clears the group and other permission bits of the file or folder at path and keeps
// every other bit as it is: a read-only store stays read-only. A symbolic link is
// left alone. False when the mode could not be read or changed.
bool restrict_to_owner(const std::filesystem::path& path);

// The same for an open file.
bool restrict_to_owner(int fd);

}  // namespace qm
