// The application's generated configuration: identity, the one window, the page and
// its permissions. Fixed at build time from config/app.json; nothing is read at run time.
#pragma once

#include <string>
#include <vector>

namespace qm::shell {

struct WindowConfig {
    std::string label;
    std::string page;  // the entry file of the page, served from the program's own files
    std::string title;
    int width = 0;  // inner size in logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centered = false;
};

struct PermissionSet {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> grants;
    // The shell command groups whose default permissions "core:default" stands for.
    std::vector<std::string> core_default_groups;
};

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    // Set only in development builds: the page then comes from this loopback server.
    std::string dev_address;
    std::vector<std::string> icons;
    WindowConfig window;
    std::vector<PermissionSet> permissions;
};

// Builds the record from the compiled-in values.
AppConfig generated_config();

}  // namespace qm::shell
