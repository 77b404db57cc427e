// Test helpers: a whole file read or written in one call.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qm::testing {

// The file's bytes; "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes text to path, creating missing folders; executable adds the owner's bits.
inline void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    }
}

}  // namespace qm::testing
