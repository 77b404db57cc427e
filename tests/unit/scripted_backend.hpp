// A team backend whose answers each test scripts: every request is recorded with its
// full address and headers, and answered by the next scripted reply for its method
// and path (query left out), else by that route's default. The local model server's
// chat-completions path is served here too, so one fake covers a whole cycle.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace qm::testing {

struct Seen {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query as sent
    std::string body;
    httplib::Headers headers;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::function<void()> before;  // runs before answering (e.g. writes to the store)
};

class ScriptedBackend {
public:
    ScriptedBackend() {
        auto handle = [this](const httplib::Request& request, httplib::Response& response) {
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                seen_.push_back({request.method, request.path, request.target, request.body, request.headers});
                auto& queue = script_[request.method + " " + request.path];
                if (!queue.empty()) {
                    reply = queue.front();
                    queue.pop_front();
                } else {
                    reply = default_reply(request.method, request.path);
                }
            }
            if (reply.before) reply.before();
            response.status = reply.status;
            response.set_content(reply.body, reply.content_type.c_str());
        };
        auto& http = server_.server();
        http.Get(".*", handle);
        http.Post(".*", handle);
        http.Patch(".*", handle);
        server_.start();
    }

    std::string url() const { return server_.base_url(); }

    void script(const std::string& method_and_path, Reply reply) {
        std::lock_guard lock(mutex_);
        script_[method_and_path].push_back(std::move(reply));
    }
    void set_default(const std::string& method_and_path, Reply reply) {
        std::lock_guard lock(mutex_);
        defaults_[method_and_path] = std::move(reply);
    }

    std::vector<Seen> seen(const std::string& method_and_path = "") const {
        std::lock_guard lock(mutex_);
        std::vector<Seen> out;
        for (const auto& s : seen_)
            if (method_and_path.empty() || s.method + " " + s.path == method_and_path) out.push_back(s);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

    static std::string chat_body(const std::string& content) {
        nlohmann::json body = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
        return body.dump();
    }

private:
    Reply default_reply(const std::string& method, const std::string& path) {
        auto it = defaults_.find(method + " " + path);
        if (it != defaults_.end()) return it->second;
        if (path == "/v1/chat/completions") return {200, chat_body("Worked on the parser."), "application/json", {}};
        if (method == "POST" && path.rfind("/rest/v1/", 0) == 0) return {201, "", "application/json", {}};
        if (method == "GET" && path.rfind("/rest/v1/", 0) == 0) return {200, "[]", "application/json", {}};
        if (method == "PATCH") return {204, "", "application/json", {}};
        return {404, R"({"message":"no route"})", "application/json", {}};
    }

    fakes::FakeHttpServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Reply>> script_;
    std::map<std::string, Reply> defaults_;
    std::vector<Seen> seen_;
};

// Points the backend settings and the model server at one scripted backend.
struct BackendEnv {
    ScriptedBackend backend;
    ScopedEnv url{"VITE_SUPABASE_URL", backend.url()};
    ScopedEnv key{"VITE_SUPABASE_PUBLIC_KEY", std::string("test-publishable-key")};
    ScopedEnv llm{"QUILLMARK_LLM_URL", backend.url()};
};

}  // namespace qm::testing
