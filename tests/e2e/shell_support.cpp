#include "e2e/shell_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "fakes/stand_in_llama_server.hpp"
#include "http/http.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qm::e2e {

// ---------------------------------------------------------------- Child

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const fs::path& cwd, const fs::path& output) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) ::dup2(null_fd, 0);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

Child::~Child() { stop(); }

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

bool Child::running() {
    return pid_ > 0 && !status_ && !wait(0ms).has_value();
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    bool gone = false;
    eventually(
        [&] {
            int raw = 0;
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            gone = done != 0;
            return gone;
        },
        timeout, 20ms);
    return status_;
}

void Child::stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(3000ms)) {
        ::kill(pid_, SIGKILL);
        wait(3000ms);
    }
}

std::string read_text(const fs::path& path);

// ---------------------------------------------------------------- TempHome

TempHome::TempHome() {
    std::string pattern = (fs::temp_directory_path() / "qm-shell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    for (const char* sub : {".local/share", ".config", ".cache", "bin"}) fs::create_directories(path_ / sub);
}

TempHome::~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::map<std::string, std::string> TempHome::env(const std::string& display,
                                                 const std::string& extra_path) const {
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (!extra_path.empty()) path = extra_path + ":" + path;
    return {
        {"DISPLAY", display},
        {"HOME", path_.string()},
        {"XDG_DATA_HOME", (path_ / ".local/share").string()},
        {"XDG_CONFIG_HOME", (path_ / ".config").string()},
        {"XDG_CACHE_HOME", (path_ / ".cache").string()},
        {"XDG_RUNTIME_DIR", path_.string()},
        {"PATH", path},
        {"LANG", "C.UTF-8"},
        {"NO_AT_BRIDGE", "1"},
        {"no_proxy", "*"},
    };
}

int free_port() { return qm::fakes::free_loopback_port(); }

// ---------------------------------------------------------------- WebDriver

WebDriver::WebDriver(std::map<std::string, std::string> env, const fs::path& dir) {
    port_ = free_port();
    child_ = Child({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"},
                   env, dir, dir / "webdriver.log");
    eventually(
        [&] {
            auto status = http::get("http://127.0.0.1:" + std::to_string(port_) + "/status", {}, 1000);
            return status && status->status == 200;
        },
        kEventually);
}

WebDriver::~WebDriver() { end_session(); }

Result<json> WebDriver::call(const std::string& method, const std::string& path, const json& body) {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (method != "GET") {
        request.body = body.dump();
        request.content_type = "application/json";
    }
    request.timeout_ms = 60000;
    auto response = http::send(request);
    if (!response) return fail(response.error());
    auto value = response->json_body();
    if (!value) return fail(value.error());
    if (response->status != 200) {
        // A script time-out comes with an empty message; its error code still says what happened.
        const json answer = value->is_object() ? value->value("value", json::object()) : json::object();
        std::string why = answer.is_object() ? answer.value("message", std::string()) : std::string();
        if (why.empty() && answer.is_object()) why = answer.value("error", std::string());
        if (why.empty()) why = "status " + std::to_string(response->status);
        return fail(why);
    }
    return (*value)["value"];
}

Result<std::string> WebDriver::start_session(const std::string& binary) {
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"browserName", "Quillmark Agent"},
                     {"webkitgtk:browserOptions", {{"binary", binary}, {"args", json::array()}}}}}}}};
    auto value = call("POST", "/session", caps);
    if (!value) return fail(value.error());
    session_ = (*value)["sessionId"].get<std::string>();
    return session_;
}

void WebDriver::end_session() {
    if (session_.empty()) return;
    (void)call("DELETE", "/session/" + session_, json::object());
    session_.clear();
}

Result<json> WebDriver::execute_async(const std::string& script, const json& args) {
    return call("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

Result<json> WebDriver::execute(const std::string& script, const json& args) {
    return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

Result<std::string> WebDriver::find(const std::string& css) {
    auto element = call("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
    if (!element) return fail(element.error());
    if (!element->is_object() || element->empty()) return fail("no element reference for " + css);
    return element->begin().value().get<std::string>();
}

namespace {

// The W3C name under which a script argument refers to an element.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// What lies at the element's in-view centre: "clear" (the element itself), "toast"
// (a toast of the stack), "outside" (off screen: the click scrolls first), or else
// what covers it ("<div id=cover>").
constexpr const char* kWhatCovers = R"(
const el = arguments[0];
const r = el.getBoundingClientRect();
const x = r.left + r.width / 2, y = r.top + r.height / 2;
if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return 'outside';
const onToast = Array.from(document.querySelectorAll('#toastContainer .toast')).some((t) => {
  const b = t.getBoundingClientRect();
  return x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
});
if (onToast) return 'toast';
const hit = document.elementFromPoint(x, y);
if (hit === null) return 'outside';
if (hit === el || el.contains(hit)) return 'clear';
if (hit.closest('#toastContainer')) return 'toast';
return '<' + hit.tagName.toLowerCase() + (hit.id ? ' id=' + hit.id : '') +
       (hit.className && typeof hit.className === 'string' ? ' class="' + hit.className + '"' : '') + '>';
)";

}  // namespace

Result<json> WebDriver::click(const std::string& css) {
    auto id = find(css);
    if (!id) return fail(id.error());
    const json args = json::array({{{kElementKey, *id}}});
    auto covering = [&] {
        auto what = execute(kWhatCovers, args);
        return what && what->is_string() ? what->get<std::string>() : std::string("clear");
    };
    // A person waits for the toasts at the bottom right to go before clicking what
    // they cover. Anything else in the way fails: with the driver's own message, or
    // with its error's name where the driver would click through it.
    Result<json> clicked = fail("element click intercepted: a toast still lies over " + css);
    eventually(
        [&] {
            const std::string before = covering();
            if (before == "toast") return false;
            if (before.front() == '<') {
                clicked = fail("element click intercepted: " + css + " lies under " + before);
                return true;
            }
            clicked = call("POST", "/session/" + session_ + "/element/" + *id + "/click", json::object());
            if (clicked || clicked.error().find("element click intercepted") == std::string::npos) return true;
            return covering().front() == '<';
        },
        kPromptly, 100ms);
    // Callers assert on the result alone: say why here, so a failed run shows it.
    if (!clicked) std::cerr << "click on " << css << " failed: " << clicked.error() << '\n';
    return clicked;
}

Result<json> WebDriver::type(const std::string& css, const std::string& text) {
    auto id = find(css);
    if (!id) return fail(id.error());
    return call("POST", "/session/" + session_ + "/element/" + *id + "/value", {{"text", text}});
}

Result<fs::path> WebDriver::screenshot(const fs::path& png) {
    auto bytes = screenshot_png();
    if (!bytes) return fail(bytes.error());
    fs::create_directories(png.parent_path());
    std::ofstream(png, std::ios::binary) << *bytes;
    return png;
}

Result<std::string> WebDriver::screenshot_png() {
    auto value = call("GET", "/session/" + session_ + "/screenshot", {});
    if (!value) return fail(value.error());
    if (!value->is_string()) return fail("the screenshot is not a text");
    const std::string text = value->get<std::string>();
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string png;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) continue;  // padding and line breaks
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            png += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return png;
}

Result<std::string> WebDriver::current_url() {
    auto value = call("GET", "/session/" + session_ + "/url", {});
    if (!value) return fail(value.error());
    return value->get<std::string>();
}

// ---------------------------------------------------------------- X windows

namespace {

struct XcbFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<uint32_t> property32(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom, uint32_t max_words) {
    XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_ATOM_ANY, 0, max_words), nullptr));
    if (!reply || reply->format != 32) return {};
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    return {data, data + xcb_get_property_value_length(reply.get()) / 4};
}

std::string property_text(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
    XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, atom, XCB_ATOM_ANY, 0, 1024), nullptr));
    if (!reply || reply->format != 8) return {};
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
}

}  // namespace

std::optional<WindowInfo> find_window(const std::string& display, const std::string& title,
                                      std::chrono::milliseconds timeout) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::nullopt;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t net_name = intern(c, "_NET_WM_NAME");
    const xcb_atom_t net_icon = intern(c, "_NET_WM_ICON");
    std::optional<WindowInfo> found;
    eventually(
        [&] {
            XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
            if (tree) {
                const xcb_window_t* kids = xcb_query_tree_children(tree.get());
                for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                    std::string name = property_text(c, kids[i], net_name);
                    if (name.empty()) name = property_text(c, kids[i], XCB_ATOM_WM_NAME);
                    if (name != title) continue;
                    XcbReply<xcb_get_window_attributes_reply_t> attrs(
                        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr));
                    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
                    XcbReply<xcb_get_geometry_reply_t> geometry(
                        xcb_get_geometry_reply(c, xcb_get_geometry(c, kids[i]), nullptr));
                    if (!geometry) continue;
                    WindowInfo info;
                    info.id = kids[i];
                    info.width = geometry->width;
                    info.height = geometry->height;
                    // WM_SIZE_HINTS: flags, x, y, width, height, min w/h, max w/h, ...
                    const auto hints = property32(c, kids[i], XCB_ATOM_WM_NORMAL_HINTS, 18);
                    if (hints.size() >= 9) {
                        if (hints[0] & (1u << 4)) info.min_size = {static_cast<int>(hints[5]), static_cast<int>(hints[6])};
                        if (hints[0] & (1u << 5)) info.max_size = {static_cast<int>(hints[7]), static_cast<int>(hints[8])};
                    }
                    const auto icon = property32(c, kids[i], net_icon, 2);
                    if (icon.size() == 2) info.icon_size = {static_cast<int>(icon[0]), static_cast<int>(icon[1])};
                    found = info;
                    break;
                }
            }
            return found.has_value();
        },
        timeout, 100ms);
    xcb_disconnect(c);
    return found;
}

std::optional<std::string> window_picture(const std::string& display, unsigned window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::nullopt;
    }
    std::optional<std::string> picture;
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (geometry) {
        XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width, geometry->height, ~0u),
            nullptr));
        if (image) {
            picture.emplace(reinterpret_cast<const char*>(xcb_get_image_data(image.get())),
                            static_cast<std::size_t>(xcb_get_image_data_length(image.get())));
        }
    }
    xcb_disconnect(c);
    return picture;
}

bool close_window(const std::string& display, unsigned window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = intern(c, "WM_PROTOCOLS");
    event.data.data32[0] = intern(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    const bool ok = xcb_flush(c) > 0;
    xcb_disconnect(c);
    return ok;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n"
                        << body;
    fs::permissions(path, fs::perms::owner_all);
}

void write_model_server(const fs::path& root, const std::string& body) {
    write_script(root / "local_llm/bin/llama-server", body);
    for (const char* model : {"Qwen3-VL-2B-Instruct-Q3_K_M.gguf", "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf"})
        std::ofstream(root / "local_llm" / model) << "weights";
}

json WebDriver::invoke(const std::string& name, const std::string& args_js) {
    auto value = execute_async(invoke_script(name, args_js));
    return value ? *value : json({{"driver_error", value.error()}});
}

bool WebDriver::wait_for_page_agent() {
    auto built = [&] {
        const json config = invoke("get_config");
        return config.contains("ok") && config["ok"].is_object() && !config["ok"].value("captureInterval", json()).is_null();
    };
    // The program has just started and is loading its page: slow on a loaded machine.
    return eventually(built, kEventually);
}

json WebDriver::invoke_text(const std::string& name, const std::string& args_js) {
    // clang-format off
    auto value = execute_async("const done = arguments[arguments.length - 1];"
                               "window.quillmark.invoke(" + json(name).dump() + ", " + args_js + ")"
                               ".then(v => done({ok: JSON.stringify(v)}), e => done({err: e.message}));");
    // clang-format on
    return value ? *value : json({{"driver_error", value.error()}});
}

std::string invoke_script(const std::string& name, const std::string& args_js) {
    // clang-format off
    return "const done = arguments[arguments.length - 1];"
           "window.quillmark.invoke(" + json(name).dump() + ", " + args_js + ")"
           ".then(v => done({ok: v === undefined ? null : v}), e => done({err: e.message}));";
    // clang-format on
}

// ---------------------------------------------------------------- Processes

std::vector<pid_t> child_processes(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string id = entry.path().filename().string();
        if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        // /proc/<pid>/stat: "pid (comm) state ppid ...", where comm may hold spaces and parentheses.
        const std::string stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (!(rest >> state >> ppid) || ppid != parent || state == "Z") continue;
        std::string comm = read_text(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm.rfind(name.substr(0, 15), 0) == 0) found.push_back(static_cast<pid_t>(std::stol(id)));
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace qm::e2e
