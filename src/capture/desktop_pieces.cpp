#include "capture/desktop_pieces.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace qm::capture {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScreenshotInterface = "org.freedesktop.impl.portal.Screenshot";
// Since xdg-desktop-portal 1.15 the screenshot is offered only with a backend for its
// permission dialog.
constexpr const char* kAccessInterface = "org.freedesktop.impl.portal.Access";

// A backend as its .portal file describes it.
struct PortalFile {
    std::string name;  // "wlr" for wlr.portal
    std::vector<std::string> interfaces;
    std::vector<std::string> use_in;
};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return same_name(n, name); });
}

std::vector<std::string> string_list(GKeyFile* file, const char* key) {
    std::vector<std::string> out;
    gchar** values = g_key_file_get_string_list(file, "portal", key, nullptr, nullptr);
    for (gchar** v = values; v && *v; ++v)
        if (**v) out.emplace_back(*v);
    g_strfreev(values);
    return out;
}

// The backends of the folders in order; a name met again is the earlier folder's.
std::vector<PortalFile> installed_portals(const std::vector<fs::path>& dirs) {
    std::vector<PortalFile> portals;
    for (const fs::path& dir : dirs) {
        std::error_code ec;
        // Stepped with an error code: a folder that cannot be read ends its own listing, nothing more.
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::directory_entry& entry = *it;
            const fs::path& path = entry.path();
            std::error_code kind;
            if (path.extension() != ".portal" || !entry.is_regular_file(kind)) continue;
            const std::string name = path.stem().string();
            if (std::any_of(portals.begin(), portals.end(), [&](const PortalFile& p) { return p.name == name; }))
                continue;
            GKeyFile* file = g_key_file_new();
            if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr))
                portals.push_back({name, string_list(file, "Interfaces"), string_list(file, "UseIn")});
            g_key_file_free(file);
        }
    }
    return portals;
}

bool any_exists(const std::vector<fs::path>& dirs, const char* name, bool executable) {
    return std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& dir) {
        const fs::path path = dir / name;
        return executable ? access(path.c_str(), X_OK) == 0 : access(path.c_str(), F_OK) == 0;
    });
}

bool is_unix_socket(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool same_file(const fs::path& a, const fs::path& b) {
    if (a.lexically_normal() == b.lexically_normal()) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// The family that shares xdg-desktop-portal-wlr and the desktops with a backend of
// their own, by their XDG_CURRENT_DESKTOP names.
constexpr const char* kWlrootsDesktops[] = {"wlroots", "sway", "wayfire", "river", "labwc"};
struct OwnBackend {
    const char* desktop;
    const char* package;
};
constexpr OwnBackend kOwnBackends[] = {
    {"GNOME", "xdg-desktop-portal-gnome"},
    {"KDE", "xdg-desktop-portal-kde"},
    {"Hyprland", "xdg-desktop-portal-hyprland"},
};

constexpr const char* kWlrPackage = "xdg-desktop-portal-wlr";
constexpr const char* kGtkPackage = "xdg-desktop-portal-gtk";

// One missing piece: what the text says first, and why it matters when it is the only one.
struct Piece {
    std::string name;
    std::string why;
};

std::string and_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// The desktop as far as the portal's choice of backends goes.
struct Desktop {
    const OwnBackend* own = nullptr;       // a desktop with a backend of its own
    std::vector<PortalFile> portals;       // installed
    std::optional<PortalFile> screenshot;  // the backend that would take the screenshot
    bool uses_wlr = false;                 // xdg-desktop-portal-wlr's, with what it needs
};

Desktop desktop_of(const DesktopPlaces& places) {
    Desktop desktop;
    const bool wlroots = std::any_of(std::begin(kWlrootsDesktops), std::end(kWlrootsDesktops),
                                     [&](const char* d) { return contains(places.desktops, d); });
    for (const OwnBackend& b : kOwnBackends)
        if (contains(places.desktops, b.desktop)) desktop.own = &b;
    desktop.portals = installed_portals(places.portal_dirs);
    // The backend whose UseIn names the desktop (the wlroots family shares wlr's); on
    // other desktops any, as the portal falls back to any.
    for (const PortalFile& p : desktop.portals) {
        if (!contains(p.interfaces, kScreenshotInterface)) continue;
        const bool meant = std::any_of(places.desktops.begin(), places.desktops.end(),
                                       [&](const std::string& d) { return contains(p.use_in, d); }) ||
                           (wlroots && contains(p.use_in, "wlroots"));
        if (meant || (!wlroots && !desktop.own && !desktop.screenshot)) desktop.screenshot = p;
        if (meant) break;
    }
    desktop.uses_wlr = wlroots || (desktop.screenshot && desktop.screenshot->name == "wlr");
    return desktop;
}

// The packages found missing, in one piece.
std::optional<Piece> missing_packages(const DesktopPlaces& places, const Desktop& desktop) {
    std::vector<std::string> packages;
    if (!places.portal_answers && !any_exists(places.service_dirs, "org.freedesktop.portal.Desktop.service", false))
        packages.push_back("xdg-desktop-portal");
    if (!desktop.screenshot && desktop.uses_wlr) packages.push_back(kWlrPackage);
    if (!desktop.screenshot && !desktop.uses_wlr && desktop.own) packages.push_back(desktop.own->package);
    if (desktop.uses_wlr) {
        if (!any_exists(places.program_dirs, "grim", true)) packages.push_back("grim");
        if (std::none_of(desktop.portals.begin(), desktop.portals.end(),
                         [](const PortalFile& p) { return contains(p.interfaces, kAccessInterface); }))
            packages.push_back(kGtkPackage);
    }
    if (packages.empty()) return std::nullopt;

    std::string why;  // why the one missing package matters
    const std::string only = packages.size() == 1 ? packages.front() : "";
    if (only == "xdg-desktop-portal") why = "it takes screenshots for programs on Wayland";
    if (only == kWlrPackage) why = "it takes the desktop portal's screenshots on sway and other wlroots desktops";
    if (desktop.own && only == desktop.own->package)
        why = std::string("it takes the desktop portal's screenshots on ") + desktop.own->desktop;
    if (only == "grim") why = "xdg-desktop-portal-wlr takes its screenshots with it";
    if (only == kGtkPackage) why = "the desktop portal offers screenshots only with its permission dialog";
    return Piece{and_list(packages) + (packages.size() == 1 ? " is not installed" : " are not installed"), why};
}

// A running portal whose backends cannot reach this session's compositor.
std::optional<Piece> portal_display_piece(const DesktopPlaces& places) {
    if (!places.portal_display || places.wayland_socket.empty()) return std::nullopt;
    const DisplayEnv& portal = *places.portal_display;
    const fs::path theirs = wayland_socket_path(portal.wayland_display, portal.runtime_dir);
    const fs::path& ours = places.wayland_socket;
    if (theirs.empty() || same_file(theirs, ours)) return std::nullopt;
    const bool same_dir = theirs.parent_path() == ours.parent_path();
    const std::string name_of_ours = (same_dir ? ours.filename() : ours).string();
    const std::string fix = "run dbus-update-activation-environment WAYLAND_DISPLAY, then restart xdg-desktop-portal";
    if (portal.wayland_display.empty())
        return Piece{"the desktop portal has no WAYLAND_DISPLAY (this session's: " + name_of_ours + ")", fix};
    return Piece{"the desktop portal is on another Wayland display (" +
                     (same_dir ? theirs.filename() : theirs).string() + ", not " + name_of_ours + ")",
                 fix};
}

}  // namespace

fs::path wayland_socket_path(const std::string& display, const std::string& runtime_dir) {
    const fs::path name = display.empty() ? fs::path("wayland-0") : fs::path(display);
    if (name.is_absolute()) return name;
    if (runtime_dir.empty()) return {};
    return fs::path(runtime_dir) / name;
}

DesktopPlaces desktop_places_from_env() {
    auto env = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    auto split = [](const std::string& text) {
        std::vector<std::string> parts;
        std::stringstream in(text);
        for (std::string part; std::getline(in, part, ':');)
            if (!part.empty()) parts.push_back(part);
        return parts;
    };
    DesktopPlaces places;
    places.desktops = split(env("XDG_CURRENT_DESKTOP"));

    const std::string runtime_dir = env("XDG_RUNTIME_DIR");
    const std::string pipewire_dir = env("PIPEWIRE_RUNTIME_DIR").empty() ? runtime_dir : env("PIPEWIRE_RUNTIME_DIR");
    const fs::path remote = env("PIPEWIRE_REMOTE").empty() ? "pipewire-0" : env("PIPEWIRE_REMOTE");
    places.pipewire_socket = remote.is_absolute() ? remote : pipewire_dir.empty() ? fs::path()
                                                                                  : pipewire_dir / remote;

    // The folders of xdg-desktop-portal (1.17 and later read all the data folders,
    // earlier ones their own) and of the session bus; /usr/share is built into both.
    std::vector<fs::path> data_dirs;
    const std::string data_home = env("XDG_DATA_HOME");
    if (!data_home.empty())
        data_dirs.emplace_back(data_home);
    else if (!env("HOME").empty())
        data_dirs.push_back(fs::path(env("HOME")) / ".local/share");
    const std::string system_dirs = env("XDG_DATA_DIRS");
    for (const auto& dir : split(system_dirs.empty() ? "/usr/local/share:/usr/share" : system_dirs))
        data_dirs.emplace_back(dir);
    data_dirs.emplace_back("/usr/share");
    for (const fs::path& dir : data_dirs) {
        places.service_dirs.push_back(dir / "dbus-1/services");
        places.portal_dirs.push_back(dir / "xdg-desktop-portal/portals");
    }
    if (!env("XDG_DESKTOP_PORTAL_DIR").empty()) places.portal_dirs = {env("XDG_DESKTOP_PORTAL_DIR")};

    for (const auto& dir : split(env("PATH"))) places.program_dirs.emplace_back(dir);
    places.wayland_socket = wayland_socket_path(env("WAYLAND_DISPLAY"), runtime_dir);
    return places;
}

std::string missing_desktop_pieces(const DesktopPlaces& places) {
    const Desktop desktop = desktop_of(places);
    std::vector<Piece> pieces;
    if (auto piece = missing_packages(places, desktop)) pieces.push_back(std::move(*piece));
    if (!desktop.screenshot && !desktop.uses_wlr && !desktop.own)
        pieces.push_back({"no screenshot backend of the desktop portal is installed",
                          "sway and other wlroots desktops: xdg-desktop-portal-wlr"});
    if (desktop.uses_wlr && !places.pipewire_socket.empty() && !is_unix_socket(places.pipewire_socket))
        pieces.push_back({"PipeWire is not running",
                          "start pipewire; xdg-desktop-portal-wlr needs it for screenshots on sway and other wlroots "
                          "desktops"});
    if (auto piece = portal_display_piece(places)) pieces.push_back(std::move(*piece));

    std::string text;
    for (const Piece& piece : pieces) text += (text.empty() ? "" : "; ") + piece.name;
    if (pieces.size() == 1 && !pieces[0].why.empty()) text += " (" + pieces[0].why + ")";
    return text;
}

}  // namespace qm::capture
