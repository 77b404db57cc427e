// The HTTP client against fakes on 127.0.0.1: it never lets a header value add a
// header, never quotes a body it could not decode, follows redirects only when
// asked to, names every status, and bypasses a proxy for this machine only.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fakes/fake_http_server.hpp"
#include "http/http.hpp"
#include "support/temp_dir.hpp"

namespace qm::http {
namespace {

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.server().Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            res.set_content(req.get_header_value("X-Evil"), "text/plain");
        });
        server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/echo");
        });
        server.server().Get("/secret-body", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"access_token\": tok-123 }", "application/json");
        });
        server.start();
    }

    fakes::FakeHttpServer server;
    std::atomic<int> hits{0};
};

TEST_F(HttpTest, HeaderValuesWithLineBreaksAreRefusedUnsent) {
    const char* values[] = {"a\r\nX-Evil: 1", "a\nX-Evil: 1", "a\rb"};
    for (const char* value : values) {
        Request request;
        request.url = server.base_url() + "/echo";
        request.bearer_token = value;
        auto answer = send(request);
        ASSERT_FALSE(answer) << value;
        EXPECT_EQ(answer.error(), "error sending request for url (" + request.url + "): invalid header value");
        request.bearer_token.clear();
        request.headers = {{"apikey", value}};
        EXPECT_FALSE(send(request)) << value;
    }
    EXPECT_EQ(hits, 0);
}

TEST_F(HttpTest, DecodingErrorsNeverQuoteTheBody) {
    auto answer = get(server.base_url() + "/secret-body");
    ASSERT_TRUE(answer);
    auto body = answer->json_body();
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().starts_with("error decoding response body: ")) << body.error();
    EXPECT_EQ(body.error().find("tok-123"), std::string::npos) << body.error();
}

TEST_F(HttpTest, RedirectsFollowedOnlyWhenAsked) {
    Request request;
    request.url = server.base_url() + "/moved";
    EXPECT_EQ(send(request)->status, 200);
    request.follow_redirects = false;
    EXPECT_EQ(send(request)->status, 302);
}

using fakes::FakeHttpServer;
using qm::testing::ScopedEnv;

TEST(HttpClient, StatusTextsOfAnswers) {
    FakeHttpServer fake;
    fake.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("{}", "application/json");
    });
    fake.start();
    struct Case {
        int status;
        const char* text;
        bool ok;
    } cases[] = {
        {200, "200 OK", true},
        {207, "207 Multi-Status", true},
        {401, "401 Unauthorized", false},
        {418, "418 I'm a teapot", false},
        {451, "451 Unavailable For Legal Reasons", false},
        {499, "499 <unknown status code>", false},
        {511, "511 Network Authentication Required", false},
        {599, "599 <unknown status code>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto response = get(fake.base_url() + "/status/" + std::to_string(c.status), {}, 5000);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->status_text(), c.text);
        EXPECT_EQ(response->ok(), c.ok);
    }
}

TEST(HttpClient, ABodyCutShortGivesItsOwnText) {
    Response response;
    response.status = 200;
    response.body = "{}";
    response.body_error = "error decoding response body: cut short";
    EXPECT_EQ(response.json_body().error(), "error decoding response body: cut short");
}

// A proxy must never see a request for this machine, and must see every other one.
TEST(HttpClient, OnlyLoopbackAddressesBypassTheProxy) {
    FakeHttpServer target;
    target.server().Get("/where", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("direct", "text/plain");
    });
    target.start();
    FakeHttpServer proxy;
    proxy.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("proxied", "text/plain");
    });
    proxy.start();
    ScopedEnv http_proxy("http_proxy", proxy.base_url());
    ScopedEnv all_proxy("ALL_PROXY", proxy.base_url());
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

    const std::string port = std::to_string(target.port());
    struct Case {
        std::string url;
        const char* reached;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/where", "direct"},
        {"http://localhost:" + port + "/where", "direct"},
        {"http://LOCALHOST:" + port + "/where", "direct"},
        // Names that merely start like this machine's are somebody else's.
        {"http://localhost.invalid:" + port + "/where", "proxied"},
        {"http://127.0.0.1.invalid:" + port + "/where", "proxied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto response = get(c.url, {}, 5000);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->body, c.reached);
    }
}

}  // namespace
}  // namespace qm::http
