#include "shell/rendering.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qm::shell {
namespace {

// Mesa reads a flag as false only from these texts; any other set value is true.
bool mesa_flag_set(std::string_view value) {
    if (value.empty()) return false;
    std::string lower(value);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower != "0" && lower != "false" && lower != "no" && lower != "n";
}

bool has_render_node() {
    std::error_code error;
    for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with("renderD")) return true;
    }
    return false;
}

std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

bool software_gl(const GlHints& hints) {
    if (mesa_flag_set(hints.libgl_always_software)) return true;
    const std::string_view driver = hints.gallium_driver;
    if (driver == "llvmpipe" || driver == "softpipe" || driver == "swrast") return true;
    return !hints.render_node;
}

bool software_gl_here() {
    return software_gl({env("LIBGL_ALWAYS_SOFTWARE"), env("GALLIUM_DRIVER"), has_render_node()});
}

}  // namespace qm::shell
