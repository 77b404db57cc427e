#include "oauth/trackers.hpp"

#include "core/endpoints.hpp"

namespace qm::oauth {

std::string atlassian_auth_url() {
    return endpoints::loopback_override("QUILLMARK_ATLASSIAN_AUTH_URL", "https://auth.atlassian.com");
}

std::string atlassian_api_url() {
    return endpoints::loopback_override("QUILLMARK_ATLASSIAN_API_URL", "https://api.atlassian.com");
}

std::string linear_web_url() { return endpoints::loopback_override("QUILLMARK_LINEAR_WEB_URL", "https://linear.app"); }

std::string linear_api_url() {
    return endpoints::loopback_override("QUILLMARK_LINEAR_API_URL", "https://api.linear.app");
}

std::string host_of(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    if (authority.starts_with("[")) return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

std::string atlassian_api_host() { return host_of(atlassian_api_url()); }

}  // namespace qm::oauth
