// The blocking HTTP client. Every request gets a fresh handle; nothing is pooled.
// Transport failures come back as the client's own error text; an answer with any
// status is a response, and callers decide what a status means. An answer body
// larger than the request's bound and a redirect to another origin are failures.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/limits.hpp"
#include "core/result.hpp"

namespace qm::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;          // sent as is, with content_type when that is set
    std::string content_type;  // e.g. "application/json"
    std::string bearer_token;  // "Authorization: Bearer ..." when not empty
    long timeout_ms = 30000;   // the whole exchange, redirects included
    // Redirects within the request's origin (scheme, host and port) are followed; one
    // to another origin fails the request unsent, so no header or body goes along.
    // Token endpoints are asked without following any: a 3xx is their answer.
    bool follow_redirects = true;
    // A longer body cuts the transfer short and fails the request.
    std::size_t max_body_bytes = limits::kAnswerBytes;
};

struct Response {
    long status = 0;
    std::string body;
    Headers headers;
    std::string body_error;  // set when the body could not be read completely

    bool ok() const { return status >= 200 && status < 300; }
    // "401 Unauthorized"
    std::string status_text() const;
    // The body decoded as JSON, or the client's decoding error text. The text tells
    // where decoding stopped but never quotes the body, which may hold a token.
    Result<json> json_body() const;
};

// A body decoded as JSON (ojson keeps its keys in the order they came), or the client's
// decoding error text, which never quotes the body.
template <typename Json = json>
Result<Json> decode_json_body(std::string_view body) {
    auto value = parse_json<Json>(body);
    if (!value) return fail("error decoding response body: " + value.error());
    return value;
}

// Sends one request. The error text names the URL and the transport's cause,
// never a header value (a refused redirect names only the other origin). A header value holding a line break or NUL (a pasted token,
// say) is refused before anything is sent, so no header can be smuggled in.
Result<Response> send(const Request& request);

Result<Response> get(const std::string& url, const Headers& headers = {}, long timeout_ms = 30000);

// Every byte but an ASCII letter, digit, "-", ".", "_" or "~" as "%" and two
// upper-case hex digits.
std::string percent_encode(const std::string& text);

}  // namespace qm::http
