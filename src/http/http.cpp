#include "http/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/endpoints.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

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

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<Headers*>(user);
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new response (after a redirect or 100 Continue)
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

// nlohmann's parse errors quote the bytes they stopped at ("last read: '...'");
// keep the position and the expectation, drop the quoted input.
std::string without_quoted_input(const std::string& message) {
    const std::string marker = "; last read: '";
    auto at = message.find(marker);
    if (at == std::string::npos) return message;
    std::string out = message.substr(0, at);
    auto expected = message.rfind("'; expected ");
    if (expected != std::string::npos && expected >= at + marker.size()) out += message.substr(expected + 1);
    return out;
}

}  // namespace

std::string Response::status_text() const { return http_status_text(status); }

Result<json> Response::json_body() const {
    if (!body_error.empty()) return fail(body_error);
    try {
        return json::parse(body);
    } catch (const json::exception& e) {
        // The parser quotes the bytes it stopped at, which need not be UTF-8.
        return fail("error decoding response body: " + unicode::utf8_lossy(without_quoted_input(e.what())));
    }
}

Result<Response> send(const Request& request) {
    global_init();
    bool headers_safe = is_header_safe(request.content_type) && is_header_safe(request.bearer_token);
    for (const auto& [name, value] : request.headers) headers_safe = headers_safe && is_header_safe(name) && is_header_safe(value);
    if (!headers_safe) return fail("error sending request for url (" + request.url + "): invalid header value");
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("failed to build the HTTP client");

    Response response;
    char error[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(request.timeout_ms, 30000L));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // A proxy could only forward a request for this machine somewhere else.
    if (endpoints::is_loopback_url(request.url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    curl_slist* raw = nullptr;
    auto add = [&raw](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
    if (!request.content_type.empty()) add("Content-Type: " + request.content_type);
    if (!request.bearer_token.empty()) add("Authorization: Bearer " + request.bearer_token);
    for (const auto& [name, value] : request.headers) add(name + ": " + value);
    if (request.method != "GET") add("Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> header_list(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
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

Result<Response> get(const std::string& url, const Headers& headers, long timeout_ms) {
    Request request;
    request.url = url;
    request.headers = headers;
    request.timeout_ms = timeout_ms;
    return send(request);
}

Result<Response> post_json(const std::string& url, const std::string& json_text, const Headers& headers,
                           long timeout_ms) {
    Request request;
    request.method = "POST";
    request.url = url;
    request.headers = headers;
    request.body = json_text;
    request.content_type = "application/json";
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

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += percent_encode(name) + '=' + percent_encode(value);
    }
    return out;
}

}  // namespace qm::http
