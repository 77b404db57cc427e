#include "fakes/fake_services.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "fakes/fake_routes.hpp"

namespace qm::fakes {

namespace route {

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::optional<std::string> bearer(const httplib::Request& req) {
    std::string value = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (value.rfind(prefix, 0) != 0) return std::nullopt;
    return value.substr(prefix.size());
}

std::optional<FakeUser> authorize(const httplib::Request& req, httplib::Response& res, State& state, Peer peer) {
    auto token = bearer(req);
    auto user = token ? state.user_of_access_token(peer, *token) : std::nullopt;
    if (!user) reply_json(res, 401, {{"code", 401}, {"message", "Unauthorized"}});
    return user;
}

httplib::Params parse_form(const std::string& text) {
    httplib::Params params;
    httplib::detail::parse_query_text(text, params);
    return params;
}

std::string encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string random_token(const std::string& prefix) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
    static const char* hex = "0123456789abcdef";
    std::string out = prefix;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string s256_challenge(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned int i = 0;
    for (; i + 2 < length; i += 3) {
        unsigned v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (length - i == 1) {
        unsigned v = digest[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (length - i == 2) {
        unsigned v = (digest[i] << 16) | (digest[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace route

namespace {

// Faults that let the route do its work first and then spoil or hold its answer.
bool after_routing(Fault fault) {
    return fault == Fault::LateAnswer || fault == Fault::GatewayTimeoutAfterCommit ||
           fault == Fault::CutShortAfterCommit;
}

// Spoils the route's answer as an after-routing fault says; LateAnswer holds it back.
// The server has set the answer's headers by now, so they are set again here.
void spoil_answer(Fault fault, std::chrono::milliseconds delay, httplib::Response& res) {
    switch (fault) {
        case Fault::LateAnswer:
            std::this_thread::sleep_for(delay);
            return;
        case Fault::GatewayTimeoutAfterCommit:
            res.status = 504;
            res.body = "upstream request timeout";
            res.headers.erase("Content-Type");
            res.headers.erase("Content-Length");
            res.set_header("Content-Type", "text/plain");
            res.set_header("Content-Length", std::to_string(res.body.size()));
            return;
        case Fault::CutShortAfterCommit: {
            // The length of the whole body is announced and half of it sent.
            auto body = std::make_shared<std::string>(res.body.empty() ? std::string("{}") : res.body);
            std::string type = res.get_header_value("Content-Type");
            if (type.empty()) type = "application/json";
            res.body.clear();
            res.headers.erase("Content-Type");
            res.headers.erase("Content-Length");
            res.set_header("Content-Length", std::to_string(body->size()));
            res.set_content_provider(body->size(), type.c_str(), [body](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0) sink.write(body->data(), body->size() / 2);
                return false;
            });
            return;
        }
        default: return;
    }
}

// Applies an injected fault of the request's path, if any.
httplib::Server::HandlerResponse before_routing(State& state, const httplib::Request& req, httplib::Response& res) {
    auto [fault, delay] = state.locked([&](FakeData& data) -> std::pair<std::optional<Fault>, std::chrono::milliseconds> {
        auto it = data.faults.find(req.path);
        if (it == data.faults.end() || after_routing(it->second.fault)) return {std::nullopt, data.slow_delay};
        Fault f = it->second.fault;
        if (it->second.times > 0 && --it->second.times == 0) data.faults.erase(it);
        return {f, data.slow_delay};
    });
    if (!fault) return httplib::Server::HandlerResponse::Unhandled;
    switch (*fault) {
        case Fault::Unauthorized:
            route::reply_json(res, 401, {{"error", "unauthorized"}, {"message", "injected 401"}});
            return httplib::Server::HandlerResponse::Handled;
        case Fault::ServerError:
            route::reply_json(res, 500, {{"error", "server_error"}, {"message", "injected 500"}});
            return httplib::Server::HandlerResponse::Handled;
        case Fault::MalformedJson:
            res.status = 200;
            res.set_content("{\"issues\": [ this is not JSON", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        case Fault::Slow:
            std::this_thread::sleep_for(delay);
            return httplib::Server::HandlerResponse::Unhandled;
        case Fault::LateAnswer:  // applied after routing
        case Fault::GatewayTimeoutAfterCommit:
        case Fault::CutShortAfterCommit:
            return httplib::Server::HandlerResponse::Unhandled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

FakeServices::FakeServices() {
    server_.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return before_routing(state_, req, res); });
    // Recorded once answered (the body is read by then) and before the answer goes
    // out, so a test that got its answer finds its request in the log.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        auto fault = state_.locked([&](FakeData& data) -> std::optional<std::pair<Fault, std::chrono::milliseconds>> {
            data.requests.push_back({req.method, req.path, req.target, req.headers, req.body, res.status});
            auto it = data.faults.find(req.path);
            if (it == data.faults.end() || !after_routing(it->second.fault)) return std::nullopt;
            const Fault f = it->second.fault;
            if (it->second.times > 0 && --it->second.times == 0) data.faults.erase(it);
            return std::pair(f, data.slow_delay);
        });
        if (fault) spoil_answer(fault->first, fault->second, res);
    });
    add_backend_auth_routes(server_, state_);
    add_backend_rest_routes(server_, state_);
    add_oauth_routes(server_, state_);
    add_atlassian_routes(server_, state_);
    add_linear_routes(server_, state_);
    add_control_routes(server_, state_);
}

FakeServices::~FakeServices() { stop(); }

void FakeServices::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake services: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // cpp-httplib 0.11 has no wait_until_ready(); stop() before it runs would hang.
    for (int i = 0; i < 1000 && !server_.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void FakeServices::stop() {
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

std::string FakeServices::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::pair<std::string, std::string>> FakeServices::environment() const {
    std::string key = const_cast<FakeState&>(state_).locked([](FakeData& d) { return d.publishable_key; });
    return {
        {"VITE_SUPABASE_URL", base_url()},
        {"VITE_SUPABASE_PUBLIC_KEY", key},
        {"QUILLMARK_ATLASSIAN_AUTH_URL", atlassian_auth_url()},
        {"QUILLMARK_ATLASSIAN_API_URL", atlassian_api_url()},
        {"QUILLMARK_LINEAR_WEB_URL", linear_web_url()},
        {"QUILLMARK_LINEAR_API_URL", linear_api_url()},
    };
}

std::string FakeServices::keep_picture_on_loopback(const std::string& user_id) {
    const std::string url = "https://127.0.0.1:" + std::to_string(port_) + "/pictures/" + user_id + ".png";
    state_.locked([&](FakeData& d) {
        d.users.at(user_id).avatar = url;
        return 0;
    });
    return url;
}

void FakeServices::seed_defaults() {
    state_.add_user({"u-1", "ada@example.com", "Ada Lovelace", "https://avatars.example/ada.png", std::nullopt});
    state_.add_client(Peer::Atlassian, {"jira-client", std::nullopt});
    state_.add_client(Peer::Linear, {"linear-client", std::nullopt});
    for (Peer peer : {Peer::Backend, Peer::Atlassian, Peer::Linear}) state_.set_login_user(peer, "u-1");
    state_.locked([](FakeData& d) {
        d.redirect_allow_list = {"http://localhost:12345/callback"};  // as the README registers it
        d.jira_sites = {{"site-1", "ada-team"}};
        auto fields = [](const char* summary, const char* status) {
            return nlohmann::json{{"summary", summary}, {"status", {{"name", status}}}};
        };
        d.jira_issues = {
            {"QM-2", fields("Fix the sign-in page", "In Progress"), false},
            {"QM-1", fields("Write the release notes", "To Do"), false},
            {"QM-0", fields("Set up the project", "Done"), true},
        };
        auto node = [](const char* id, const char* identifier, const char* title, const char* state) {
            return nlohmann::json{{"id", id}, {"identifier", identifier}, {"title", title}, {"state", {{"name", state}}}};
        };
        d.linear_issues = {
            {node("lin-1", "ENG-1", "Ship the agent", "In Progress"), "u-1", "started"},
            {node("lin-2", "ENG-2", "Tidy the backlog", "Todo"), "u-1", "unstarted"},
            {node("lin-3", "ENG-3", "Old work", "Done"), "u-1", "completed"},
        };
        return 0;
    });
}

}  // namespace qm::fakes
