#include "fakes/fake_model_server.hpp"

#include <nlohmann/json.hpp>

namespace qm::fakes {

std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::string chat_completion_body(const std::string& text) {
    nlohmann::ordered_json message = {{"role", "assistant"}, {"content", text}};
    nlohmann::ordered_json choice = {{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
    nlohmann::ordered_json body = {
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"created", 0},
        {"model", "Qwen3-VL-2B-Instruct"},
        {"choices", nlohmann::ordered_json::array({choice})},
        {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}},
    };
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ModelReply ModelReply::content(const std::string& text) {
    ModelReply reply;
    reply.body = chat_completion_body(text);
    return reply;
}

ModelReply ModelReply::empty_content() { return content(""); }

ModelReply ModelReply::no_choices() {
    ModelReply reply;
    reply.body = R"({"id":"chatcmpl-fake","object":"chat.completion","choices":[]})";
    return reply;
}

ModelReply ModelReply::refusal() {
    return content("I cannot see the image you are referring to. Please upload it again.");
}

ModelReply ModelReply::repeated(const std::string& word, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += (i ? " " : "") + word;
    return content(text);
}

ModelReply ModelReply::status_only(int status, std::string body) {
    ModelReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = "text/plain";
    return reply;
}

ModelReply ModelReply::not_json(std::string body) {
    ModelReply reply;
    reply.body = std::move(body);
    reply.content_type = "text/html";
    return reply;
}

ModelReply ModelReply::raw(std::string body, int status, std::string content_type) {
    ModelReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

ModelReply ModelReply::with_delay(std::chrono::milliseconds d) const {
    ModelReply copy = *this;
    copy.delay = d;
    return copy;
}

ModelReply ModelReply::with_body_stall(std::chrono::milliseconds d) const {
    ModelReply copy = *this;
    copy.body_stall = d;
    return copy;
}

FakeModelServer::FakeModelServer()
    : default_reply_(ModelReply::content(
          "APP: Visual Studio Code\n"
          "WINDOW TITLE: main.cpp - quillmark\n"
          "VISIBLE CONTENT: A C++ source file is open in the editor with the file tree on the left.\n"
          "FILES OR URLS: main.cpp\n"
          "CURRENT ACTION: The user is writing code.\n"
          "PROGRESS: None visible\n"
          "NEXT STEP: The user will build the project.\n"
          "CATEGORY: Coding")),
      health_reply_(ModelReply::raw(R"({"status":"ok"})", 200, "application/json")) {
    auto& http = server_.server();
    http.Post("/v1/chat/completions", [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        ModelReply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) {
                reply = default_reply_;
            } else {
                reply = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        answer(reply, response);
    });
    http.Get("/health", [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        ModelReply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reply = health_reply_;
        }
        answer(reply, response);
    });
    auto not_found = [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.status = 404;
        response.set_content("Not Found", "text/plain");
    };
    http.Get(".*", not_found);
    http.Post(".*", not_found);
    http.Put(".*", not_found);
    http.Delete(".*", not_found);
    server_.start();
}

FakeModelServer::~FakeModelServer() { stop(); }

void FakeModelServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_.stop();
}

std::string FakeModelServer::base_url() const { return server_.base_url(); }
std::string FakeModelServer::chat_url() const { return base_url() + "/v1/chat/completions"; }
int FakeModelServer::port() const { return server_.port(); }

void FakeModelServer::enqueue(ModelReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(reply));
}

void FakeModelServer::set_default_reply(ModelReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_reply_ = std::move(reply);
}

void FakeModelServer::set_health_reply(ModelReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    health_reply_ = std::move(reply);
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeModelServer::chat_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RecordedRequest> chats;
    for (const auto& request : requests_)
        if (request.method == "POST" && request.path == "/v1/chat/completions") chats.push_back(request);
    return chats;
}

std::size_t FakeModelServer::health_checks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t count = 0;
    for (const auto& request : requests_)
        if (request.method == "GET" && request.path == "/health") ++count;
    return count;
}

void FakeModelServer::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void FakeModelServer::record(const httplib::Request& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({request.method, request.path, request.body, request.headers});
}

bool FakeModelServer::hold(std::chrono::milliseconds d) {
    if (d.count() <= 0) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    return !stopping_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeModelServer::answer(const ModelReply& reply, httplib::Response& response) {
    hold(reply.delay);
    response.status = reply.status;
    if (reply.body_stall.count() <= 0) {
        response.set_content(reply.body, reply.content_type.c_str());
        return;
    }
    // Chunked, so that the status line and headers leave before the stall.
    auto body = std::make_shared<std::string>(reply.body);
    const auto stall = reply.body_stall;
    response.set_chunked_content_provider(
        reply.content_type, [this, body, stall](size_t, httplib::DataSink& sink) {
            if (!hold(stall)) return false;
            sink.write(body->data(), body->size());
            sink.done();
            return true;
        });
}

}  // namespace qm::fakes
