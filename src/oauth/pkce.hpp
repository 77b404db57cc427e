// Random values of a sign-in: the PKCE pair (RFC 7636, method S256) and the state.
#pragma once

#include <string>
#include <string_view>

namespace qm::oauth {

struct Pkce {
    std::string verifier;   // 32 random bytes, URL-safe Base64 without padding (43 characters)
    std::string challenge;  // BASE64URL(SHA256(verifier)) without padding
};

Pkce make_pkce();

// bytes random bytes from the operating system's source, URL-safe Base64 without
// padding; a state is random_url_safe(16) (22 characters).
std::string random_url_safe(size_t bytes);

std::string s256_challenge(std::string_view verifier);

std::string base64url(std::string_view bytes);
std::string base64(std::string_view bytes);

// Compares in time that depends on the lengths only, so a guesser learns nothing
// from how long a wrong state took to refuse.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace qm::oauth
