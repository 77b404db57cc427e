// The baseline for the start-up benchmark: a bare GTK window with a WebKit view
// showing an empty page, and nothing else. With QUILLMARK_STARTUP_PROBE=1 it prints
// the same "[startup]" line as the app when the page has loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static bool reported = false;
    const char* probe = std::getenv("QUILLMARK_STARTUP_PROBE");
    if (event != WEBKIT_LOAD_FINISHED || reported || probe == nullptr || std::strcmp(probe, "1") != 0) return;
    reported = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("[startup] page loaded monotonic_ns=%lld\n",
                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) return 101;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 370, 700);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>bare</title>", nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
