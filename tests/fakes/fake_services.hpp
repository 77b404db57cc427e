// One fake of every outside service the agent signs in to or reads from, on one
// cpp-httplib server on 127.0.0.1 with a free port:
//   - the team backend (a Supabase project) at base_url(): "/auth/v1/..." and "/rest/v1/..."
//   - Atlassian's authorization service at base_url() + "/atlassian-auth"
//   - the Atlassian API at base_url() + "/atlassian-api"
//   - Linear's web address at base_url() + "/linear-web" and its API at "/linear-api"
// They speak the real protocols (OAuth 2.0 with PKCE S256 per RFC 7636, Jira's REST
// paths, Linear's GraphQL) over one thread-safe FakeState that tests arrange and
// inspect: people, issued tokens with expiry, tracker data, injected faults and a log
// of every request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::fakes {

// Whose token a token is: a token of one peer is refused by the others.
enum class Peer {
    Backend,
    Atlassian,
    Linear,
};
const char* peer_name(Peer peer);

struct FakeUser {
    std::string id;
    std::string email;
    std::string name;
    std::optional<std::string> avatar;
    // The backend's "user_metadata" for this person; unset gives
    // {"full_name": name, "name": name, "avatar_url": avatar} (keys left out when empty).
    std::optional<nlohmann::json> backend_metadata;
};

// What an injected fault makes a path answer instead of its normal answer.
enum class Fault {
    Unauthorized,   // 401 with a JSON error
    ServerError,    // 500 with a JSON error
    MalformedJson,  // 200 with a body that is not JSON
    Slow,           // waits slow_delay, then answers normally
    LateAnswer,     // does what the request asks, then holds the answer back for slow_delay
    // Does what the request asks, then a gateway in front of the service answers 504
    // with a text body of its own in place of the service's answer.
    GatewayTimeoutAfterCommit,
    // Does what the request asks and sends the answer's status and headers, then the
    // connection drops halfway through the body.
    CutShortAfterCommit,
};

struct IssuedTokens {
    std::string access_token;
    std::string refresh_token;  // empty when the peer issues none
    long expires_in = 0;
};

struct OAuthClient {
    std::string client_id;
    std::optional<std::string> secret;  // confidential client when set (an empty secret counts)
};

// One authorization request as the authorization page received it.
struct AuthorizeRequest {
    Peer peer;
    std::string target;                                       // path and query as sent
    std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
};

struct JiraSite {
    std::string id;
    std::string name;
};

struct JiraIssue {
    std::string key;
    nlohmann::json fields;  // the issue's "fields" as the search answers it
    bool done = false;      // status category Done: never found by the open-issue search
};

struct LinearIssue {
    nlohmann::json node;                 // the issue node as the GraphQL answer carries it
    std::string assignee_id;             // the viewer's id to be listed for them
    std::string state_type = "started";  // "completed" and "canceled" are filtered out
};

// Named apart from the model fake's RecordedRequest: both live in qm_fakes, and two
// layouts under one name would break each other's containers.
struct ServiceRequest {
    std::string method;
    std::string path;
    std::string target;  // path and query as sent
    httplib::Headers headers;
    std::string body;
    int status = 0;  // what the route answered, before an injected fault replaced it
};

// Everything the fakes know. Handlers and tests reach it only through locked().
struct FakeData {
    std::map<std::string, FakeUser> users;  // by id
    std::string publishable_key = "fake-publishable-key";
    // The project's URL settings. The browser sign-in sends the tokens to redirect_to
    // only when it passes the allow-list (see the authorize route), else here.
    std::string site_url = "https://quillmark.example";
    std::vector<std::string> redirect_allow_list;

    // Tokens: value -> who and until when; refresh tokens are one-time (rotated).
    struct Token {
        Peer peer;
        std::string user_id;
        bool refresh = false;
        std::chrono::system_clock::time_point expires_at;
        bool revoked = false;
    };
    std::map<std::string, Token> tokens;
    std::map<Peer, long> token_lifetime_s{{Peer::Backend, 3600}, {Peer::Atlassian, 3600}, {Peer::Linear, 3600}};
    std::map<Peer, bool> issues_refresh_tokens{{Peer::Backend, true}, {Peer::Atlassian, true}, {Peer::Linear, true}};

    // OAuth authorization servers (Atlassian, Linear).
    std::map<Peer, std::vector<OAuthClient>> clients;
    std::map<Peer, std::string> login_user;  // who "signs in" at the authorization page
    // When set, the authorization page redirects with this "error" instead of a code.
    std::map<Peer, std::string> authorize_error;
    std::vector<AuthorizeRequest> authorize_requests;
    struct Code {
        Peer peer;
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        std::string user_id;
        bool used = false;
    };
    std::map<std::string, Code> codes;
    // The team backend's PKCE sign-in: the flow state behind each auth code it issued
    // (kept for flow_state_lifetime, the auth service's default of five minutes).
    struct FlowState {
        std::string challenge;
        std::string method;  // "s256" or "plain"
        std::string user_id;
        std::chrono::system_clock::time_point created_at;
        bool used = false;  // exchanged: the auth service has deleted it
    };
    std::map<std::string, FlowState> flow_states;
    std::chrono::seconds flow_state_lifetime{300};

    // Atlassian.
    std::vector<JiraSite> jira_sites;
    std::vector<JiraIssue> jira_issues;
    // Linear.
    std::vector<LinearIssue> linear_issues;

    // Faults by exact path; times < 0 means every request.
    struct Injected {
        Fault fault;
        int times;
    };
    std::map<std::string, Injected> faults;
    std::chrono::milliseconds slow_delay{1500};

    std::vector<ServiceRequest> requests;

    // The REST data interface's tables (owned by the backend REST routes).
    std::map<std::string, nlohmann::json> rest_tables;
};

class FakeState {
public:
    // Runs fn with the data under the state's lock and answers what fn answers.
    template <typename Fn>
    auto locked(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return fn(data_);
    }

    void add_user(FakeUser user);
    void add_client(Peer peer, OAuthClient client);
    void set_login_user(Peer peer, const std::string& user_id);
    void set_authorize_error(Peer peer, std::optional<std::string> error);

    // Issues an access token (and a refresh token when the peer issues them).
    IssuedTokens issue_tokens(Peer peer, const std::string& user_id);
    // The person of a valid, unexpired access token of peer.
    std::optional<FakeUser> user_of_access_token(Peer peer, const std::string& token);
    // Spends a refresh token of peer and issues new tokens; nothing when it is unknown,
    // spent or of another peer.
    std::optional<IssuedTokens> refresh(Peer peer, const std::string& refresh_token);
    // Every access token of peer (or one token) expires now.
    void expire_access_tokens(Peer peer);
    void expire_token(const std::string& token);
    // Every token value ever issued, for tests that look for leaks.
    std::vector<std::string> issued_token_values();

    void inject(const std::string& path, Fault fault, int times = -1);
    void clear_faults();

    std::vector<ServiceRequest> requests();
    std::vector<ServiceRequest> requests_to(const std::string& path);
    std::vector<AuthorizeRequest> authorize_requests();

private:
    std::mutex mutex_;
    FakeData data_;
};

class FakeServices {
public:
    FakeServices();
    ~FakeServices();
    FakeServices(const FakeServices&) = delete;
    FakeServices& operator=(const FakeServices&) = delete;

    // Binds a free port on 127.0.0.1 and serves on a thread until stop().
    void start();
    void stop();

    FakeState& state() { return state_; }
    int port() const { return port_; }
    std::string base_url() const;  // the team backend
    std::string atlassian_auth_url() const { return base_url() + "/atlassian-auth"; }
    std::string atlassian_api_url() const { return base_url() + "/atlassian-api"; }
    std::string linear_web_url() const { return base_url() + "/linear-web"; }
    std::string linear_api_url() const { return base_url() + "/linear-api"; }

    // The environment that points the agent at these fakes: the backend's two
    // settings and the four tracker base addresses.
    std::vector<std::pair<std::string, std::string>> environment() const;

    // A person "u-1" (Ada, ada@example.com) who signs in everywhere, the redirect
    // address "http://localhost:12345/callback" on the backend's allow-list, the OAuth clients
    // "jira-client" and "linear-client" (public), one Jira site "site-1" with two
    // open issues and a done one, and two open Linear issues and a completed one.
    void seed_defaults();
    // Gives the person's picture an https address on this machine, at the services'
    // own port (which speaks no TLS), and answers that address. A test that shows the
    // picture in a real window sets it: the page's request for it fails at once, on
    // loopback. After start().
    std::string keep_picture_on_loopback(const std::string& user_id);

private:
    httplib::Server server_;
    std::thread thread_;
    FakeState state_;
    int port_ = -1;
};

}  // namespace qm::fakes
