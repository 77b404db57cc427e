// The HTTP client never lets a header value add a header, never quotes a body it
// could not decode, and follows redirects only when asked to.
#include <gtest/gtest.h>

#include "fakes/fake_http_server.hpp"
#include "http/http.hpp"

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

}  // namespace
}  // namespace qm::http
