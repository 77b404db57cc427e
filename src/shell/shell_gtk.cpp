#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"
#include "process/browser.hpp"
#include "shell/assets.hpp"
#include "shell/downloads.hpp"
#include "shell/main_queue.hpp"
#include "shell/navigation.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_recovery.hpp"
#include "shell/rendering.hpp"
#include "shell/shell.hpp"

namespace qm::shell {
namespace {

// Where events for the page go. Jobs posted from workers hold it and may run after
// the window is gone: then it leads nowhere.
class EventTarget {
public:
    explicit EventTarget(WebKitWebView* view) { g_weak_ref_init(&view_, view); }
    EventTarget(const EventTarget&) = delete;
    EventTarget& operator=(const EventTarget&) = delete;
    ~EventTarget() { g_weak_ref_clear(&view_); }

    void clear() { g_weak_ref_set(&view_, nullptr); }

    // Runs the script in the page while there is one; on the main thread.
    void evaluate(const std::string& script) {
        auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
        if (view == nullptr) return;
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        g_object_unref(view);
    }

private:
    GWeakRef view_;
};

// The window and the page in it, made, used and released on the main thread. It owns
// the window, the view and the view's content manager, and releases them when it
// goes; the signal handlers it connects get it as their data and go with it.
class Shell {
public:
    Shell(AppConfig config, Commands commands, bool automation, bool probe_startup)
        : config(std::move(config)),
          commands(watched(std::move(commands))),
          automation(automation),
          probe_startup(probe_startup) {}
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
    ~Shell();

    // Builds the window with the page and shows it; the reason when it cannot.
    Result<void> open();
    // Tells the restored page to resume monitoring once that is due.
    void resume_if_due();
    // The page's commands, each call shown to `restore` as it enters (on the main
    // thread): whether the page confirmed or stopped a resume it was told.
    Commands watched(Commands commands);

    const AppConfig config;
    const Commands commands;
    const bool automation;
    bool probe_startup;
    WebKitWebContext* context = nullptr;          // the default one: it outlives us, our handlers do not
    WebKitUserContentManager* content = nullptr;  // ours
    GtkWidget* window = nullptr;                  // ours until it is destroyed
    WebKitWebView* view = nullptr;                // ours while the window holds it
    std::shared_ptr<EventTarget> events;
    std::string start_address;  // the app's page
    WebProcessEnds web_process_ends;
    PageRestore restore;
};

bool env_is_one(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string(value) == "1";
}

// One call's reply, held past the handler until the command answers. Only the reply
// is kept: the message's JSCContext belongs to WebKit, which drops it when idle, and
// holding it would make our release the one that destroys its VM, which crashes.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        auto* r = reply;
        post_to_main([r] { webkit_script_message_reply_unref(r); });
    }
};

// The answer travels as text on the reply's error channel, behind kAnswerMark; the
// page's bridge script reads it from there. No JavaScript value is ever made in this
// process: one made in a context of our own double-freed its strings after a few
// hundred answers (that VM's collector loses them from its atom table), and one made
// in the message's own context needs that context kept, whose release after a slow
// answer can be the one that destroys WebKit's VM. A text crosses to the page as it is.
void answer_page(const PendingReply& pending, const Result<ojson>& result) {
    const std::string text = std::string(kAnswerMark) + reply_text(result);
    webkit_script_message_reply_return_error_message(pending.reply, text.c_str());
}

void emit_event(const std::shared_ptr<EventTarget>& target, const std::string& name, const ojson& payload) {
    std::string script = "typeof window.__quillmarkEmit === 'function' && window.__quillmarkEmit(" +
                         to_js_literal(ojson(name)) + "," + to_js_literal(payload) + ");";
    post_to_main([target, script = std::move(script)] { target->evaluate(script); });
}

// The page-side wrapper sends each call as its JSON text; any other value posted to
// the handler is read as JSON so that it is answered too.
std::string message_text(JSCValue* message) {
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
    const Shell& shell = *static_cast<Shell*>(data);
    const std::string json_text = message_text(message);
    const char* page_uri = shell.view != nullptr ? webkit_web_view_get_uri(shell.view) : nullptr;

    auto pending = std::make_shared<PendingReply>(reply);
    Reply deliver = [pending](Result<ojson> result) {
        post_to_main([pending, result = std::move(result)] { answer_page(*pending, result); });
    };
    EventSink emit = [target = shell.events](const std::string& name, const ojson& payload) {
        emit_event(target, name, payload);
    };
    dispatch_message(json_text, page_uri != nullptr ? page_uri : "", shell.config.dev_address, shell.commands,
                     std::move(deliver), std::move(emit));
    return TRUE;
}

// The content type also as a header, so the page's own fetch() sees it, and the
// page's content security policy.
SoupMessageHeaders* page_headers(const std::string& content_type) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    soup_message_headers_replace(headers, "Content-Security-Policy",
                                 std::string(kContentSecurityPolicy).c_str());
    return headers;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = nullptr;
    if (uri != nullptr && std::string_view(uri).starts_with(kAppOrigin)) {
        asset = find_asset(path != nullptr ? path : "/");
    }

    int status = 200;
    std::string body;
    std::string type;
    if (asset == nullptr) {
        status = 404;
        body = "Not Found";
        type = "text/plain";
    } else if (auto bytes = unpack(*asset)) {
        body = std::move(*bytes);
        type = mime_type_for(asset->path);
    } else {
        status = 500;
        body = bytes.error();
        type = "text/plain";
    }

    auto* holder = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        holder->data(), holder->size(),
        [](gpointer p) { delete static_cast<std::string*>(p); },
        holder);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, page_headers(type));  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Opens a clicked link in the desktop's browser, or drops the navigation with a line
// that says so; nothing outside the app's own page is ever shown in the window.
void follow(NavigationVerdict verdict, const char* address) {
    const std::string uri = address != nullptr ? address : "";
    if (verdict == NavigationVerdict::OpenInBrowser) {
        if (auto opened = process::open_in_browser(uri); !opened) {
            log_line("[Quillmark] Could not open a link in the browser: " + opened.error());
        }
    } else if (verdict == NavigationVerdict::Drop) {
        log_line(dropped_navigation_line(uri));
    }
}

NavigationVerdict judge(const Shell& shell, WebKitNavigationAction* action, bool new_window) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    Navigation navigation;
    navigation.uri = uri != nullptr ? uri : "";
    navigation.new_window = new_window;
    navigation.link_clicked =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    navigation.user_gesture = webkit_navigation_action_is_user_gesture(action);
    navigation.redirect = webkit_navigation_action_is_redirect(action);
    return judge_navigation(navigation, shell.config.dev_address);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    const Shell& shell = *static_cast<Shell*>(data);
    const std::string& dev = shell.config.dev_address;
    if (download_page_file(decision, type, dev)) return TRUE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const NavigationVerdict verdict = judge(shell, action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
        if (verdict == NavigationVerdict::Load) return FALSE;
        webkit_policy_decision_ignore(decision);
        follow(verdict, webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
        if (uri != nullptr && is_app_address(uri, dev)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// window.open() may ask for a new view directly; there is never a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    follow(judge(*static_cast<Shell*>(data), action, true),
           webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

// For the start-up benchmark: when the page first painted, in milliseconds after its
// navigation started (paint timing; else the second frame after load).
constexpr const char* kFirstPaintProbe = R"JS(
return await new Promise((resolve) => {
  const fcp = () => performance.getEntriesByName('first-contentful-paint')[0];
  const nav = performance.getEntriesByType('navigation')[0];
  const report = (frame) => resolve(JSON.stringify({
    first_contentful_paint_ms: fcp() ? fcp().startTime : null,
    frame_after_load_ms: frame,
    load_event_ms: nav ? nav.loadEventStart : null }));
  requestAnimationFrame(() => requestAnimationFrame(() => report(performance.now())));
});
)JS";

// The one JavaScript value this process sees besides the messages: WebKit makes it in
// its own context for the callback, which releases it at once on the main thread.
// Only the start-up benchmark asks for it.
void probe_first_paint(WebKitWebView* view) {
    webkit_web_view_call_async_javascript_function(
        view, kFirstPaintProbe, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                log_line(std::string("[startup] paint unknown: ") + (error != nullptr ? error->message : "?"));
                g_clear_error(&error);
            } else {
                char* text = jsc_value_to_string(value);
                log_line(std::string("[startup] painted ") + text);
                g_free(text);
                g_object_unref(value);
            }
        },
        nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (event == WEBKIT_LOAD_STARTED) shell.restore.load_started();
    if (event != WEBKIT_LOAD_FINISHED) return;
    shell.restore.page_loaded();
    shell.resume_if_due();
    if (!shell.probe_startup) return;
    shell.probe_startup = false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    log_line("[startup] page loaded monotonic_ns=" +
             std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec));
    probe_first_paint(view);
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "it crashed or was killed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it went over its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "it was ended on purpose";
    }
    return "for an unknown reason";
}

// Asks the command table whether monitoring is on, before the restored page starts
// up: its start builds a fresh agent, whose flag is off. Commands that are not tasks
// run in call order, so the question is answered before the new page's first call.
// The answer's job runs only while the main queue is open, that is while `shell` lives.
void ask_whether_monitoring(Shell& shell) {
    Shell* target = &shell;
    Reply deliver = [target](Result<ojson> status) {
        const bool on = monitoring_is_on(status);
        post_to_main([target, on] {
            target->restore.status_answered(on);
            target->resume_if_due();
        });
    };
    EventSink nowhere = [](const std::string&, const ojson&) {};
    dispatch_message(R"({"name":"get_status","args":{}})", kAppOrigin, shell.config.dev_address, shell.commands,
                     std::move(deliver), std::move(nowhere));
}

// In place of the page: a plain message, drawn by GTK, so nothing more depends on a
// web process. No event goes to the view any more.
void show_page_stopped(Shell& shell) {
    if (shell.window == nullptr || shell.view == nullptr) return;
    if (shell.events) shell.events->clear();
    gtk_container_remove(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    GtkWidget* label = gtk_label_new(std::string(kPageStoppedMessage).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_start(label, 24);
    gtk_widget_set_margin_end(label, 24);
    gtk_container_add(GTK_CONTAINER(shell.window), label);
    gtk_widget_show(label);
}

// The page's web process ended (a crash, an out-of-memory kill): WebKit starts no new
// one by itself, and the page's timers went with it. Load the page again, through its
// usual start-up, unless the process keeps ending.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    const WebProcessVerdict verdict = shell.web_process_ends.note_end(std::chrono::steady_clock::now());
    log_line(web_process_end_line(termination_reason(reason), verdict));
    if (verdict == WebProcessVerdict::GiveUp) {
        show_page_stopped(shell);
        return;
    }
    shell.restore.begin();
    ask_whether_monitoring(shell);
    webkit_web_view_load_uri(view, shell.start_address.c_str());
}

// Swapped: the session may outlive the view, and the connection ends with the view.
WebKitWebView* on_automation_create_web_view(WebKitWebView* view, WebKitAutomationSession*) { return view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const Shell& shell = *static_cast<Shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell.config.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(shell.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    if (shell.view != nullptr) {
        g_signal_connect_object(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), shell.view,
                                G_CONNECT_SWAPPED);
    }
}

// window.close() from the page, or the end of an automation session.
void on_close(WebKitWebView*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    if (shell.window != nullptr) gtk_widget_destroy(shell.window);
}

// The window goes with the view in it: the loop ends, and no event or answer reaches
// the page; commands still running finish into nothing.
void on_window_destroyed(GtkWidget*, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    close_main_queue();
    shell.window = nullptr;
    if (shell.events) shell.events->clear();
    if (shell.view != nullptr) {
        g_signal_handlers_disconnect_by_data(shell.view, &shell);
        g_clear_object(&shell.view);
    }
    gtk_main_quit();
}

// On software GL every shader is compiled on the processor before the page shows:
// WebKit then draws the page with Skia on the processor, its compositor unchanged
// (WebDriver's screenshots wait for its frames). A real GPU keeps WebKit's own path;
// a value the user set stays. Set before the first web process starts, which inherits it.
void choose_rendering_path() {
    if (software_gl_here()) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

const char* signal_name(int signum) {
    switch (signum) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
    }
    return "a signal";
}

// SIGTERM and SIGINT close the window as its close button does, from the main loop
// (GLib's own handler only wakes it), so run() returns and its caller's clean-up
// runs. Once run() ends the default action is back: a signal that comes while that
// clean-up lingers ends the process at once.
class ClosingSignals {
public:
    explicit ClosingSignals(Shell& shell)
        : term_{&shell, SIGTERM, g_unix_signal_add(SIGTERM, on_signal, &term_)},
          interrupt_{&shell, SIGINT, g_unix_signal_add(SIGINT, on_signal, &interrupt_)} {}
    ClosingSignals(const ClosingSignals&) = delete;
    ClosingSignals& operator=(const ClosingSignals&) = delete;
    ~ClosingSignals() {
        g_source_remove(term_.source);
        g_source_remove(interrupt_.source);
    }

private:
    struct Watch {
        Shell* shell;
        int signum;
        guint source;
    };

    // A second signal while the window goes finds it gone and does nothing more.
    static gboolean on_signal(gpointer data) {
        const auto& watch = *static_cast<Watch*>(data);
        if (watch.shell->window != nullptr) {
            log_line(std::string("[Quillmark] Received ") + signal_name(watch.signum) + ": closing the window");
            gtk_widget_destroy(watch.shell->window);
        }
        return G_SOURCE_CONTINUE;
    }

    Watch term_;
    Watch interrupt_;
};

int startup_failure(const std::string& why) {
    log_error_line("running the application failed: " + why);
    return kStartupFailure;
}

Result<void> Shell::open() {
    choose_rendering_path();
    context = webkit_web_context_get_default();
    // One local page that is never browsed away from: no page cache or large
    // resource caches, which only cost memory in an app that runs all day.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    handle_downloads(context);
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke", nullptr)) {
        return fail("cannot register the command bridge");
    }
    g_signal_connect(content, "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), this);
    WebKitUserScript* script = webkit_user_script_new(
        kPageBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return fail("cannot create the window");
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
    gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
    GdkGeometry hints{};
    hints.min_width = config.window.min_width;
    hints.min_height = config.window.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (config.window.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    const WindowIcon icon = window_icon();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(const_cast<guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 icon.width, icon.height, icon.width * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);

    auto* made = g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                              "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr);
    if (made == nullptr) return fail("cannot create the web view");
    view = WEBKIT_WEB_VIEW(g_object_ref_sink(made));
    events = std::make_shared<EventTarget>(view);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "close", G_CALLBACK(on_close), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    start_address = config.dev_address.empty() ? std::string(kAppOrigin) + config.window.page : config.dev_address;
    webkit_web_view_load_uri(view, start_address.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
}

Commands Shell::watched(Commands commands) {
    commands.handle = [this, handle = std::move(commands.handle)](Call call) {
        restore.command_called(call.name);
        return handle(std::move(call));
    };
    return commands;
}

void Shell::resume_if_due() {
    if (restore.take_resume() && events) emit_event(events, std::string(kResumeMonitoringEvent), ojson(nullptr));
}

Shell::~Shell() {
    // Nothing of ours may be called once we are gone, and the loop is not running.
    if (events) events->clear();
    if (context != nullptr) g_signal_handlers_disconnect_by_data(context, this);
    if (content != nullptr) g_signal_handlers_disconnect_by_data(content, this);
    if (view != nullptr) g_signal_handlers_disconnect_by_data(view, this);
    if (window != nullptr) {
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
    }
    g_clear_object(&view);
    g_clear_object(&content);
}

}  // namespace

int run(const AppConfig& config, Commands commands) {
    g_set_prgname(config.identifier.c_str());
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return startup_failure(std::string("cannot open the display ") +
                               (display != nullptr ? display : "(DISPLAY is not set)"));
    }

    Shell shell(config, std::move(commands), env_is_one("QUILLMARK_WEBDRIVER"), env_is_one("QUILLMARK_STARTUP_PROBE"));
    const ClosingSignals closing_signals(shell);
    open_main_queue();
    if (auto opened = shell.open(); !opened) {
        close_main_queue();
        return startup_failure(opened.error());
    }
    gtk_main();
    // Before the window is torn down: workers' answers from here on go nowhere.
    close_main_queue();
    return 0;
}

}  // namespace qm::shell
