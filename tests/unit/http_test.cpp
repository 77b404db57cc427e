// The HTTP client against fakes on 127.0.0.1: it never lets a header value add a
// header, never quotes a body it could not decode, follows redirects only when
// asked to and only within one origin, stops reading an answer over its bound,
// names every status, and bypasses a proxy for this machine only.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/limits.hpp"
#include "fakes/fake_http_server.hpp"
#include "http/form.hpp"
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

// Waits up to 20 s for done() to hold.
template <typename Done>
bool wait_for(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// size bytes of 'a' as one gzip member.
std::string gzip_of(std::size_t size) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    std::string in(1 << 20, 'a');
    std::string out;
    char buffer[1 << 16];
    for (std::size_t left = size;;) {
        std::size_t now = std::min(left, in.size());
        left -= now;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(now);
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int state = Z_OK;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            state = deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
        if (flush == Z_FINISH && state == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

// The answers a hostile peer sent: 50 MB, with its length announced or chunked, or
// as a small gzip body that inflates to 50 MB. A client that stops reading hangs up
// before the fake could hand over the whole body (the kernel's buffers on loopback
// may hold tens of megabytes, so the fake's own verdict says whether it finished).
TEST(HttpClient, AnswerBodiesOverTheBoundAreRefusedAndCutShort) {
    constexpr std::size_t kHuge = 50'000'000;
    constexpr std::size_t kBound = limits::kAnswerBytes;
    const std::string chunk(64 * 1024, 'a');
    const std::string bomb = gzip_of(kHuge);
    std::atomic<std::size_t> sent{0};
    std::atomic<int> answered{0};
    std::atomic<bool> delivered{false};
    auto release = [&](bool whole) {
        delivered = whole;
        ++answered;
    };

    FakeHttpServer fake;
    fake.server().Get(R"(/announced/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content_provider(
            std::stoul(req.matches[1]), "text/plain",
            [&](std::size_t, std::size_t length, httplib::DataSink& sink) {
                std::size_t now = std::min(length, chunk.size());
                if (!sink.write(chunk.data(), now)) return false;
                sent += now;
                return true;
            },
            release);
    });
    fake.server().Get(R"(/chunked/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::size_t total = std::stoul(req.matches[1]);
        res.set_chunked_content_provider(
            "text/plain",
            [&, total](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                std::size_t now = std::min(total - offset, chunk.size());
                if (!sink.write(chunk.data(), now)) return false;
                sent += now;
                return true;
            },
            release);
    });
    fake.server().Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb, "application/octet-stream");
        release(true);
    });
    fake.start();

    struct Case {
        const char* name;
        std::string path;
        bool refused;
        bool cut_short;  // the fake could not hand over the whole body
    } cases[] = {
        {"announced 50 MB", "/announced/" + std::to_string(kHuge), true, true},
        {"chunked 50 MB", "/chunked/" + std::to_string(kHuge), true, true},
        {"gzip that inflates to 50 MB", "/bomb", true, false},
        {"announced, one byte over", "/announced/" + std::to_string(kBound + 1), true, false},
        {"chunked, one byte over", "/chunked/" + std::to_string(kBound + 1), true, false},
        {"announced, exactly the bound", "/announced/" + std::to_string(kBound), false, false},
        {"chunked, exactly the bound", "/chunked/" + std::to_string(kBound), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent = 0;
        int before = answered;
        const std::string url = fake.base_url() + c.path;
        auto answer = get(url, {}, 60000);
        ASSERT_TRUE(wait_for([&] { return answered > before; }));
        if (!c.refused) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->body.size(), kBound);
            continue;
        }
        ASSERT_FALSE(answer) << "accepted " << answer->body.size() << " bytes";
        EXPECT_EQ(answer.error(), "answer too large for url (" + url + "): the body is over 4 MiB");
        if (c.cut_short) {
            EXPECT_FALSE(delivered) << "the transfer ran on after the bound";
            EXPECT_LT(sent.load(), kHuge);
        }
    }
}

// A request as the client received it: method, path, the two secret headers, body.
struct Seen {
    std::string method, path, apikey, authorization, body;
};

class SeenLog {
public:
    void attach(httplib::Server& server) {
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_.push_back({req.method, req.path, req.get_header_value("apikey"),
                             req.get_header_value("Authorization"), req.body});
            res.set_content("landed", "text/plain");
        };
        server.Get("/landing", record);
        server.Post("/landing", record);
        server.Patch("/landing", record);
    }
    std::vector<Seen> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Every redirect status to another origin, for a GET and for a POST with a body:
// nothing reaches the other origin, neither the backend's "apikey" nor the bearer
// token nor the body (a 307 or 308 would send it again).
TEST(HttpClient, RedirectsToAnotherOriginAreNotFollowed) {
    SeenLog other_log, port_log;
    FakeHttpServer other_host("127.0.0.2");
    other_log.attach(other_host.server());
    other_host.start();
    FakeHttpServer other_port;
    port_log.attach(other_port.server());
    other_port.start();

    FakeHttpServer here;
    auto redirect = [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("to"), std::stoi(req.matches[1]));
    };
    here.server().Get(R"(/moved/(\d+))", redirect);
    here.server().Post(R"(/moved/(\d+))", redirect);
    here.start();

    struct Target {
        const char* name;
        std::string landing;
        std::string origin;
    } targets[] = {
        {"another host on loopback", other_host.base_url() + "/landing", other_host.base_url()},
        {"another port", other_port.base_url() + "/landing", other_port.base_url()},
        {"the same port by another name", "http://localhost:" + std::to_string(here.port()) + "/landing",
         "http://localhost:" + std::to_string(here.port())},
        {"https on the same port", "https://127.0.0.1:" + std::to_string(here.port()) + "/landing",
         "https://127.0.0.1:" + std::to_string(here.port())},
    };
    for (const auto& target : targets) {
        for (int status : {301, 302, 303, 307, 308}) {
            for (const char* method : {"GET", "POST"}) {
                SCOPED_TRACE(std::string(target.name) + " " + std::to_string(status) + " " + method);
                Request request;
                request.method = method;
                request.url = here.base_url() + "/moved/" + std::to_string(status) + "?to=" +
                              percent_encode(target.landing);
                request.headers = {{"apikey", "pk-secret"}};
                request.bearer_token = "at-secret";
                if (request.method == "POST") {
                    request.body = "{\"image\":\"screenshot\"}";
                    request.content_type = "application/json";
                }
                request.timeout_ms = 5000;
                auto answer = send(request);
                ASSERT_FALSE(answer) << "followed to " << answer->body;
                EXPECT_EQ(answer.error(), "redirect not followed for url (" + request.url +
                                              "): it leads to another origin (" + target.origin + ")");
            }
        }
    }
    EXPECT_TRUE(other_log.take().empty());
    EXPECT_TRUE(port_log.take().empty());
}

// Within one origin a redirect is followed as browsers do: 303, and 301 or 302
// after a POST, go on as a GET without the body; 307 and 308 repeat the request.
TEST(HttpClient, RedirectsWithinTheOriginAreFollowed) {
    SeenLog log;
    FakeHttpServer here;
    log.attach(here.server());
    auto redirect = [](const httplib::Request& req, httplib::Response& res) {
        res.set_redirect("/landing", std::stoi(req.matches[1]));
    };
    here.server().Post(R"(/moved/(\d+))", redirect);
    here.server().Patch(R"(/moved/(\d+))", redirect);
    here.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    here.start();

    struct Case {
        const char* method;
        int status;
        const char* landed_method;
        bool with_body;
    } cases[] = {
        {"POST", 301, "GET", false},
        {"POST", 302, "GET", false},
        {"POST", 303, "GET", false},
        {"POST", 307, "POST", true},
        {"POST", 308, "POST", true},
        {"PATCH", 302, "PATCH", true},
        {"PATCH", 303, "GET", false},
        {"PATCH", 308, "PATCH", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        Request request;
        request.method = c.method;
        request.url = here.base_url() + "/moved/" + std::to_string(c.status);
        request.headers = {{"apikey", "pk"}};
        request.body = "{\"rows\":1}";
        request.content_type = "application/json";
        request.timeout_ms = 5000;
        auto answer = send(request);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 200);
        auto seen = log.take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.landed_method);
        EXPECT_EQ(seen[0].body, c.with_body ? request.body : "");
        EXPECT_EQ(seen[0].apikey, "pk");
    }

    const std::string loop = here.base_url() + "/loop";
    auto endless = get(loop, {}, 5000);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error(), "redirect not followed for url (" + loop + "): more than 10 redirects");
}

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

TEST(FormText, NamesAndValuesAreEncodedWithTheChosenSpace) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        Space space;
        std::string text;
    } cases[] = {
        {{}, Space::Plus, ""},
        {{{"scope", "read issues:create"}}, Space::Plus, "scope=read+issues%3Acreate"},
        {{{"scope", "read issues:create"}}, Space::Percent, "scope=read%20issues%3Acreate"},
        {{{"a b", "x+y&z=1"}, {"k", ""}}, Space::Plus, "a+b=x%2By%26z%3D1&k="},
        {{{"s", "-._~/%20"}}, Space::Percent, "s=-._~%2F%2520"},
        {{{"u", "\xc3\xa9 \n"}}, Space::Plus, "u=%C3%A9+%0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(form_encode(c.fields, c.space), c.text) << c.text;
    }
    EXPECT_EQ(form_escape("id with:colon"), "id+with%3Acolon");
    EXPECT_EQ(form_escape("id with:colon", Space::Percent), "id%20with%3Acolon");
}

TEST(FormText, WhatIsEncodedReadsBackAsItWas) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"fragment", "access_token=a b&state=s"}, {"q", "100% +1 ~x"}, {"empty", ""}, {"u", "\xc3\xa9"}};
    for (Space space : {Space::Plus, Space::Percent}) {
        FormPairs read = parse_form(form_encode(fields, space));
        ASSERT_EQ(read.size(), fields.size());
        for (const auto& [name, value] : fields) EXPECT_EQ(read[name], value) << name;
    }
    // Repeated names: the later value wins; a malformed escape is kept as it is.
    EXPECT_EQ(parse_form("a=1&a=2&b=%zz+%4")["a"], "2");
    EXPECT_EQ(parse_form("a=1&a=2&b=%zz+%4")["b"], "%zz %4");
}

}  // namespace
}  // namespace qm::http
