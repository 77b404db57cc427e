#include "core/endpoints.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "core/log.hpp"

namespace qm::endpoints {
namespace {

bool is_dotted_127(std::string_view host) {
    // Four decimal parts, each 0..255, the first 127.
    int parts = 0;
    size_t i = 0;
    while (i <= host.size()) {
        size_t end = host.find('.', i);
        if (end == std::string_view::npos) end = host.size();
        std::string_view part = host.substr(i, end - i);
        if (part.empty() || part.size() > 3) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        i = end + 1;
        if (end == host.size()) break;
    }
    return parts == 4;
}

}  // namespace

bool is_loopback_url(const std::string& url) {
    std::string_view rest(url);
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        return false;
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host;
    std::string_view after;
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        after = authority.substr(close + 1);
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!after.empty()) {
        if (after[0] != ':' || after.size() > 6) return false;
        for (char c : after.substr(1)) {
            if (c < '0' || c > '9') return false;
        }
    }
    std::string lower(host);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower == "localhost" || lower == "::1" || is_dotted_127(lower);
}

std::string loopback_override(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fallback;
    std::string text(value);
    if (is_loopback_url(text)) return text;
    static std::mutex mutex;
    static std::set<std::string> reported;
    std::lock_guard lock(mutex);
    if (reported.insert(std::string(name) + "=" + text).second) {
        log_line(std::string("Ignoring ") + name + ": only a loopback address (127.0.0.1, ::1, localhost) may replace " +
                 fallback);
    }
    return fallback;
}

std::string llm_base_url() { return loopback_override("QUILLMARK_LLM_URL", "http://localhost:8080"); }

}  // namespace qm::endpoints
