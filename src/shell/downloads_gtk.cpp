// WebKit's side of downloads: every download gets a reserved free name in the user's
// download folder before a byte is written. WebKit itself never renames on a clash (a
// blob download overwrites, another fails and deletes the old file), so the name is
// chosen here, on a worker thread, and handed back on the main thread.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <string>
#include <thread>

#include "core/log.hpp"
#include "shell/downloads.hpp"
#include "shell/shell.hpp"

namespace fs = std::filesystem;

namespace qm::shell {
namespace {

void on_finished(WebKitDownload* download, gpointer) {
    const char* uri = webkit_download_get_destination(download);
    gchar* path = uri != nullptr ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr;
    log_line(std::string("[Download] saved ") + (path != nullptr ? path : (uri != nullptr ? uri : "(unknown)")));
    g_free(path);
}

void on_failed(WebKitDownload*, GError* error, gpointer) {
    log_line(std::string("[Download] failed: ") + (error != nullptr ? error->message : "unknown error"));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    g_object_ref(download);
    std::thread([download, name = std::string(suggested != nullptr ? suggested : "")] {
        auto path = reserve_download_path(download_folder(), name);
        post_to_main([download, path = std::move(path)] {
            if (path) {
                // The reserved (empty) file is ours to fill.
                webkit_download_set_allow_overwrite(download, TRUE);
                gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
                webkit_download_set_destination(download, uri != nullptr ? uri : path->c_str());
                g_free(uri);
            } else {
                log_line("[Download] failed: " + path.error());
                webkit_download_cancel(download);
            }
            g_object_unref(download);
        });
    }).detach();
    return TRUE;  // the destination follows from the worker
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
}

}  // namespace

fs::path download_folder() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (dir != nullptr && *dir != '\0') return dir;
    return g_get_home_dir();
}

void handle_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

bool download_page_file(WebKitPolicyDecision* decision, int type, std::string_view dev_address) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_page_file(uri, dev_address)) return false;
    webkit_policy_decision_download(decision);
    return true;
}

}  // namespace qm::shell
