// What a Wayland desktop needs before its portal can take a screenshot, looked up on
// the spot when a capture fails, so that the error names the likely missing piece
// first. Only files are looked at here: nothing is started and no service is asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::capture {

// The Wayland display in the environment of a running process.
struct DisplayEnv {
    std::string wayland_display;  // WAYLAND_DISPLAY; empty when unset
    std::string runtime_dir;      // XDG_RUNTIME_DIR
};

// Where to look. From the environment in use, or from a test's own folders.
struct DesktopPlaces {
    std::vector<std::string> desktops;                // XDG_CURRENT_DESKTOP, split at ':'
    std::filesystem::path pipewire_socket;            // empty: no runtime folder to look in
    std::vector<std::filesystem::path> portal_dirs;   // folders of the portal backends' .portal files
    std::vector<std::filesystem::path> service_dirs;  // the session bus's service folders
    std::vector<std::filesystem::path> program_dirs;  // PATH
    std::filesystem::path wayland_socket;             // this session's display
    bool portal_answers = false;                      // the desktop portal answered on the session bus
    // The display the running desktop portal was started for; absent when unknown.
    std::optional<DisplayEnv> portal_display;
};

// The places the session's own services use, read from this process's environment.
DesktopPlaces desktop_places_from_env();

// The socket a Wayland client connects to for `display` (WAYLAND_DISPLAY; unset
// means "wayland-0"), relative names inside `runtime_dir`.
std::filesystem::path wayland_socket_path(const std::string& display, const std::string& runtime_dir);

// What is found missing, most likely cause first, as the start of an error text; an
// empty text when nothing is.
std::string missing_desktop_pieces(const DesktopPlaces& places);

}  // namespace qm::capture
