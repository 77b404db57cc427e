// A stand-in for the local model server (llama-server) on 127.0.0.1.
//
//   POST /v1/chat/completions  answers the next scripted ModelReply (queue, then the
//                              default reply when the queue is empty)
//   GET  /health               answers the health reply ({"status":"ok"} by default)
//   anything else              404
//
// Every request is recorded (method, path, body, headers) before it is answered.
// Point the code under test at it with base_url(), e.g.
//   setenv("QUILLMARK_LLM_URL", fake.base_url().c_str(), 1);
//
//   FakeModelServer fake;                                   // started on a free port
//   fake.enqueue(ModelReply::refusal());
//   fake.enqueue(ModelReply::content("APP: Terminal\nCATEGORY: Coding"));
//   ... run the code ...
//   EXPECT_EQ(fake.chat_requests().size(), 2u);
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_http_server.hpp"

namespace qm::fakes {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;  // names compare case-insensitively

    // The first value of a header, or "" when absent.
    std::string header(const std::string& name) const;
};

// One scripted answer.
struct ModelReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Held before the status line and headers go out (a slow model: time-outs).
    std::chrono::milliseconds delay{0};
    // Held after the status line and headers, before the body (a stalled body).
    std::chrono::milliseconds body_stall{0};

    // A chat-completions answer whose choices[0].message.content is `text`; bytes
    // that are not UTF-8 are replaced, so the body is always valid JSON.
    static ModelReply content(const std::string& text);
    static ModelReply empty_content();                               // content ""
    static ModelReply no_choices();                                  // "choices": []
    static ModelReply refusal();                                     // contains "I cannot"
    static ModelReply repeated(const std::string& word, int times);  // word, blank-separated
    static ModelReply status_only(int status, std::string body = "");
    static ModelReply not_json(std::string body = "<html>this is not json</html>");
    // Any body, byte for byte (binary, truncated JSON, ...).
    static ModelReply raw(std::string body, int status = 200,
                          std::string content_type = "application/octet-stream");

    ModelReply with_delay(std::chrono::milliseconds d) const;
    ModelReply with_body_stall(std::chrono::milliseconds d) const;
};

// The chat-completions answer body carrying `text` as the assistant's content.
std::string chat_completion_body(const std::string& text);

class FakeModelServer {
public:
    // Starts serving at once on a free loopback port.
    FakeModelServer();
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    // Stops serving: later requests find nothing listening. Pending delays end early.
    void stop();

    std::string base_url() const;  // "http://127.0.0.1:<port>"
    std::string chat_url() const;  // base_url() + "/v1/chat/completions"
    int port() const;

    void enqueue(ModelReply reply);
    void set_default_reply(ModelReply reply);  // initially a filled-in Coding template
    void set_health_reply(ModelReply reply);

    std::vector<RecordedRequest> requests() const;       // all, in arrival order
    std::vector<RecordedRequest> chat_requests() const;  // POST /v1/chat/completions only
    std::size_t health_checks() const;
    void clear_requests();

private:
    void record(const httplib::Request& request);
    void answer(const ModelReply& reply, httplib::Response& response);
    // Sleeps for `d` unless the server is stopping; false when cut short.
    bool hold(std::chrono::milliseconds d);

    FakeHttpServer server_;
    mutable std::mutex mutex_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::deque<ModelReply> queue_;
    ModelReply default_reply_;
    ModelReply health_reply_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace qm::fakes
