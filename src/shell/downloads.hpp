// Files the page hands over as downloads (the daily report) are kept in the user's
// download folder under a name no earlier file holds: a second report of the same day
// lands beside the first as "name (1).pdf", never over it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;

namespace qm::shell {

// The file name part of a suggested name: no folders, no control characters, never
// "." or ".."; "download" when nothing usable is left.
std::string safe_file_name(std::string_view suggested);

// The first of "name.ext", "name (1).ext", "name (2).ext", ... in `dir` for which
// `taken` answers false; an error when a great many are taken.
Result<std::filesystem::path> free_file_path(const std::filesystem::path& dir, std::string_view name,
                                             const std::function<bool(const std::filesystem::path&)>& taken);

// Creates the first free name of `name` in `dir` as an empty file (exclusively, so two
// downloads at once never get the same one) and answers its path. Creates `dir` when
// it is missing.
Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& dir, std::string_view name);

// True for a file the app's own page made (a blob: address of the page's origin).
bool is_page_file(std::string_view uri, std::string_view dev_address);

// The user's download folder: XDG's download folder, else the home folder.
std::filesystem::path download_folder();

// Saves every download of `context` into the download folder under a reserved free
// name. The folder look-up and the reservation run off the main thread.
void handle_downloads(WebKitWebContext* context);

// A navigation to a file the page made is taken as a download of it (never shown in
// the window); answers true when it took the decision.
bool download_page_file(WebKitPolicyDecision* decision, int type, std::string_view dev_address);

}  // namespace qm::shell
