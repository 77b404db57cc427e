#include "http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/endpoints.hpp"
#include "core/text.hpp"

namespace qm::http {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the transfer's callbacks fill: the body up to its bound, and the headers
// of the last answer.
struct Sink {
    std::string* body;
    Headers* headers;
    std::size_t max_body;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->body->size() + size * count > sink->max_body) {
        sink->too_large = true;
        return 0;  // aborts the transfer: the rest of the body is never read
    }
    sink->body->append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<Sink*>(user)->headers;
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new response (after 100 Continue)
    } else if (colon != std::string::npos) {
        auto trim = [](std::string s) {
            auto b = s.find_first_not_of(" \t\r\n");
            auto e = s.find_last_not_of(" \t\r\n");
            return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * count;
}

bool is_header_safe(const std::string& value) {
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

constexpr int kMaxRedirects = 10;

// "http://127.0.0.1:8080": scheme, host and port (the scheme's default when none is
// given), lower case; empty when url cannot be read.
std::string origin_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    auto part = [&](CURLUPart which, unsigned int flags) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || !text) return std::string();
        std::string out = text;
        curl_free(text);
        std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    };
    std::string scheme = part(CURLUPART_SCHEME, 0);
    std::string host = part(CURLUPART_HOST, 0);
    std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty() || port.empty()) return {};
    return scheme + "://" + host + ":" + port;
}

bool is_followed_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "4 MiB", "16 KiB" or "100 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// One exchange of a request: the address and method it goes to now, and whether
// its body goes along (a redirect may turn it into a GET).
struct Hop {
    std::string url;
    std::string method;
    bool with_body;
};

Result<Response> perform(CURL* h, const Request& request, const Hop& hop,
                         std::chrono::steady_clock::time_point deadline) {
    long left_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left_ms <= 0) return fail("operation timed out for url (" + request.url + "): no time left after a redirect");

    Response response;
    Sink sink{&response.body, &response.headers, request.max_body_bytes};
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(left_ms, 30000L));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    // Redirects are followed here, one origin at a time, never by libcurl itself: it
    // would carry custom headers (the backend's "apikey") and a 307's body anywhere.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // An announced length over the bound is refused before any of the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // A proxy could only forward a request for this machine somewhere else.
    curl_easy_setopt(h, CURLOPT_NOPROXY, endpoints::is_loopback_url(hop.url) ? "*" : nullptr);

    if (!hop.with_body) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method == "POST" ? nullptr : hop.method.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    curl_slist* raw = nullptr;
    auto add = [&raw](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
    // A request turned into a GET by a redirect left its body, and with it its type.
    const bool typed = hop.with_body || request.method == "GET";
    if (typed && !request.content_type.empty()) add("Content-Type: " + request.content_type);
    if (!request.bearer_token.empty()) add("Authorization: Bearer " + request.bearer_token);
    for (const auto& [name, value] : request.headers) add(name + ": " + value);
    if (hop.with_body) add("Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> header_list(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return fail("answer too large for url (" + request.url + "): the body is over " +
                    size_text(request.max_body_bytes));
    if (code != CURLE_OK) {
        std::string cause = error[0] ? error : curl_easy_strerror(code);
        while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
        if (response.status > 0) {
            // The status and headers arrived; only the body failed (e.g. timed out).
            response.body_error = "error decoding response body: " + cause;
            return response;
        }
        std::string kind = code == CURLE_OPERATION_TIMEDOUT ? "operation timed out" : "error sending request";
        return fail(kind + " for url (" + request.url + "): " + cause);
    }
    return response;
}

}  // namespace

std::string Response::status_text() const { return http_status_text(status); }

Result<json> Response::json_body() const {
    if (!body_error.empty()) return fail(body_error);
    return decode_json_body(body);
}

Result<Response> send(const Request& request) {
    global_init();
    bool headers_safe = is_header_safe(request.content_type) && is_header_safe(request.bearer_token);
    for (const auto& [name, value] : request.headers) headers_safe = headers_safe && is_header_safe(name) && is_header_safe(value);
    if (!headers_safe) return fail("error sending request for url (" + request.url + "): invalid header value");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("failed to build the HTTP client");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeout_ms);
    const std::string origin = origin_of(request.url);
    Hop hop{request.url, request.method, request.method != "GET"};
    for (int redirects = 0;; ++redirects) {
        auto answer = perform(curl.get(), request, hop, deadline);
        if (!answer || !request.follow_redirects || !is_followed_status(answer->status)) return answer;
        char* location = nullptr;
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
        if (!location) return answer;  // a 3xx that names no target is an answer like any other
        // Only the origin is named: the target's path or query may carry a code or token.
        std::string target_origin = origin_of(location);
        if (target_origin.empty() || target_origin != origin)
            return fail("redirect not followed for url (" + request.url + "): it leads to another origin (" +
                        (target_origin.empty() ? std::string("an unreadable address") : target_origin) + ")");
        if (redirects == kMaxRedirects)
            return fail("redirect not followed for url (" + request.url + "): more than " +
                        std::to_string(kMaxRedirects) + " redirects");
        // As browsers do (Fetch, HTTP-redirect fetch): 303, and 301/302 after a POST,
        // go on as a GET without the body; 307 and 308 repeat the request as it was.
        const long status = answer->status;
        if ((status == 303 && hop.method != "GET") || ((status == 301 || status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.with_body = false;
        }
        hop.url = location;
    }
}

Result<Response> get(const std::string& url, const Headers& headers, long timeout_ms) {
    Request request;
    request.url = url;
    request.headers = headers;
    request.timeout_ms = timeout_ms;
    return send(request);
}

std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace qm::http
