#include "vision/vision.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "classify/classify.hpp"
#include "core/limits.hpp"
#include "core/text.hpp"
#include "fakes/fake_model_server.hpp"
#include "http/http.hpp"

namespace qm::vision {
namespace {

using namespace std::chrono_literals;
using fakes::FakeModelServer;
using fakes::ModelReply;

const std::string kRetryLine1 = "[Qwen3VL] Attempt 1/2: empty or refusal response, retrying...\n";
const std::string kRetryLine2 = "[Qwen3VL] Attempt 2/2: empty or refusal response, retrying...\n";

// ---------------------------------------------------------------- request text

TEST(VisionRequest, BodyIsByteExact) {
    const std::string expected =
        R"({"frequency_penalty":0.5,"max_tokens":800,"messages":[{"content":"You are a screenshot analysis assistant. You ALWAYS respond with a filled-in template. You NEVER refuse. You NEVER say you cannot see the image. You describe exactly what you observe in the screenshot.","role":"system"},{"content":[{"text":"Look at this screenshot carefully and fill in EVERY field below. Do NOT skip any field. Do NOT use markdown. Write plain text only.\n\nTASK CONTEXT: Fix \"login\" bug )"
        "\xE2\x80\x93"
        R"( #42\n\nFill in this template exactly:\n\nAPP: [name of the application visible, e.g. Visual Studio Code, Chrome, Terminal]\nWINDOW TITLE: [exact window title visible in the title bar]\nVISIBLE CONTENT: [describe what is shown on screen in 2-3 sentences: files open, tabs, panels, text, UI elements]\nFILES OR URLS: [list any file names, URLs, or document names visible, or write None if not readable]\nCURRENT ACTION: [what the user appears to be doing right now in 1-2 sentences]\nPROGRESS: [any errors, warnings, build status, test results visible, or write None visible]\nNEXT STEP: [what the user will likely do next based on what is visible, in 1 sentence]\nCATEGORY: [pick exactly ONE from: Coding, Debugging, CodeReview, Testing, Documentation, Design, Planning, Meeting, Communication, Research, Learning, DevOps, Database, Sales, Admin, Browsing, Idle, General]","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"}],"model":"Qwen3-VL-2B-Instruct","presence_penalty":0.5,"repeat_penalty":1.3,"stream":false,"temperature":0.1,"top_p":0.9})";
    EXPECT_EQ(build_request_body("iVBORw0KGgo=", "Fix \"login\" bug \xE2\x80\x93 #42"), expected);
}

TEST(VisionRequest, UserPromptTemplate) {
    EXPECT_EQ(kSystemPrompt.size(), 201u);
    const std::string prompt = build_user_prompt("");
    EXPECT_NE(prompt.find("\n\nTASK CONTEXT: \n\nFill in this template exactly:\n\nAPP: ["), std::string::npos);
    EXPECT_NE(prompt.back(), '\n');

    // The template's category list is the classifier's list, in its order.
    std::string names;
    for (const auto& category : classify::kActivityCategories)
        names += (names.empty() ? "" : ", ") + std::string(category.name);
    const std::string last_line = "CATEGORY: [pick exactly ONE from: " + names + "]";
    EXPECT_EQ(prompt.substr(prompt.size() - last_line.size()), last_line);
}

TEST(VisionRequest, InvalidUtf8TaskContextStillGivesJson) {
    const std::string body = build_request_body("AAAA", "bad \xFF\xFE bytes");
    EXPECT_TRUE(json::accept(body));
}

TEST(VisionRequest, DefaultsAndEndpoint) {
    VisionOptions options;
    EXPECT_EQ(options.timeout, 300s);
    EXPECT_EQ(options.retry_pause, 1s);
    unsetenv("QUILLMARK_LLM_URL");
    EXPECT_EQ(chat_completions_url(), "http://localhost:8080/v1/chat/completions");
    setenv("QUILLMARK_LLM_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(chat_completions_url(), "http://127.0.0.1:9/v1/chat/completions");
    unsetenv("QUILLMARK_LLM_URL");
}

// ---------------------------------------------------------------- answer rules

TEST(VisionAnswer, RefusalPhrases) {
    const std::pair<const char*, bool> cases[] = {
        {"i'm unable to help", true},
        {"I'M UNABLE TO SEE THAT", true},
        {"Sorry, I cannot see the image.", true},
        {"I am unable to comply", true},
        {"The image is unable to view here", true},
        {"unable to analyze", true},
        {"I can't describe this.", false},
        {"Sorry, I won't do that.", false},
        {"I'm not able to see the image", false},
        {"I\xE2\x80\x99m unable to help", false},  // typographic apostrophe is not the phrase
        {"APP: Terminal", false},
    };
    for (const auto& [answer, refusal] : cases) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(is_refusal(answer), refusal);
    }
}

TEST(VisionAnswer, WordRule) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        std::size_t dropped;
    };
    const Case cases[] = {
        {"nine words keep their line breaks", "APP: Term\nWINDOW TITLE: bash\nCATEGORY: Coding right now",
         "APP: Term\nWINDOW TITLE: bash\nCATEGORY: Coding right now", 0},
        {"ten words come back on one line", "APP: Term\nWINDOW  TITLE: bash\n\nCATEGORY: Coding right now today",
         "APP: Term WINDOW TITLE: bash CATEGORY: Coding right now today", 0},
        {"ten identical words keep four", "go go go go go go go go go go", "go go go go", 6},
        {"a run of five drops one", "a b c d e x x x x x", "a b c d e x x x x", 1},
        {"case differs", "a A a A a A a A a A", "a A a A a A a A a A", 0},
        {"trailing punctuation differs", "ok ok ok ok ok. ok ok ok ok ok.", "ok ok ok ok ok. ok ok ok ok ok.", 0},
        {"two runs", "x x x x x x y y y y y y", "x x x x y y y y", 4},
        {"short answer is only trimmed", " \t\xC2\xA0hello\nworld\xE3\x80\x80 ", "hello\nworld", 0},
        // clang-format off
        {"Unicode white space splits words",
         "a\xC2\xA0" "b\xE2\x80\x83" "c\xE3\x80\x80" "d\xE2\x80\xA8" "e\xC2\x85" "f\xE1\x9A\x80" "g\xE2\x80\xAF" "h\xE2\x81\x9F" "i\xE2\x80\x8A" "j",
         "a b c d e f g h i j", 0},
        {"zero-width space is not white space", "a\xE2\x80\x8B" "b c d e f g h i", "a\xE2\x80\x8B" "b c d e f g h i", 0},
        // clang-format on
        {"empty", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WordRuleResult result = apply_word_rule(c.input);
        EXPECT_EQ(result.text, c.output);
        EXPECT_EQ(result.dropped, c.dropped);
    }
}

// ---------------------------------------------------------------- against the fake server

class VisionServerTest : public ::testing::Test {
protected:
    VisionOptions options(std::chrono::milliseconds pause = 20ms) const {
        VisionOptions o;
        o.endpoint = fake.chat_url();
        o.retry_pause = pause;
        return o;
    }
    // Runs the analysis with standard output captured into `out`.
    Result<std::string> analyze(const VisionOptions& o, std::string& out,
                                const std::string& task = "PROJ-7") {
        ::testing::internal::CaptureStdout();
        auto result = analyze_image_with_vision("iVBORw0KGgo=", task, o);
        out = ::testing::internal::GetCapturedStdout();
        return result;
    }

    FakeModelServer fake;
};

TEST_F(VisionServerTest, AnswerIsTrimmedAndRequestIsRecorded) {
    fake.enqueue(ModelReply::content("\n  APP: Terminal\nCATEGORY: Coding \xE3\x80\x80"));
    std::string out;
    auto result = analyze(options(), out);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "APP: Terminal\nCATEGORY: Coding");
    EXPECT_EQ(out, "");
    auto requests = fake.chat_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, build_request_body("iVBORw0KGgo=", "PROJ-7"));
}

TEST_F(VisionServerTest, EnvironmentSelectsTheServer) {
    setenv("QUILLMARK_LLM_URL", fake.base_url().c_str(), 1);
    VisionOptions o;
    o.retry_pause = 0ms;
    std::string out;
    auto result = analyze(o, out);
    unsetenv("QUILLMARK_LLM_URL");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(fake.chat_requests().size(), 1u);
}

TEST_F(VisionServerTest, RefusalTwiceIsRetriedOnceThenAccepted) {
    fake.enqueue(ModelReply::content("Sorry, I cannot see it."));
    fake.enqueue(ModelReply::content("Sorry, I cannot see it."));
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    auto result = analyze(options(1s), out);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "Sorry, I cannot see it.");
    EXPECT_EQ(out, kRetryLine1 + kRetryLine2);
    EXPECT_EQ(fake.chat_requests().size(), 2u);
    EXPECT_GE(elapsed, 1s);
}

TEST_F(VisionServerTest, RefusalThenAnswer) {
    fake.enqueue(ModelReply::content("I'M UNABLE TO view images"));
    fake.enqueue(ModelReply::content("APP: Chrome"));
    std::string out;
    auto result = analyze(options(), out);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "APP: Chrome");
    EXPECT_EQ(out, kRetryLine1);
    EXPECT_EQ(fake.chat_requests().size(), 2u);
}

TEST_F(VisionServerTest, OtherRefusalWordingIsAccepted) {
    fake.enqueue(ModelReply::content("I won't describe screenshots."));
    std::string out;
    auto result = analyze(options(), out);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "I won't describe screenshots.");
    EXPECT_EQ(fake.chat_requests().size(), 1u);
}

TEST_F(VisionServerTest, EmptyTwiceFails) {
    const std::pair<const char*, ModelReply> empties[] = {
        {"empty content", ModelReply::empty_content()},
        {"white space only", ModelReply::content(" \n\xE3\x80\x80\xC2\xA0\t")},
        {"no choices", ModelReply::no_choices()},
        {"choice without message", ModelReply::raw(R"({"choices":[{}]})", 200, "application/json")},
        {"message without content", ModelReply::raw(R"({"choices":[{"message":{"role":"assistant"}}]})")},
        {"content not a text", ModelReply::raw(R"({"choices":[{"message":{"content":42}}]})")},
        {"content null", ModelReply::raw(R"({"choices":[{"message":{"content":null}}]})")},
        {"choices not a list", ModelReply::raw(R"({"choices":{"0":1}})")},
        {"body a list", ModelReply::raw("[1,2]")},
        {"body a text", ModelReply::raw("\"hello\"")},
    };
    for (const auto& [name, reply] : empties) {
        SCOPED_TRACE(name);
        fake.clear_requests();
        fake.enqueue(reply);
        fake.enqueue(reply);
        std::string out;
        auto result = analyze(options(0ms), out);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Model returned empty response after retries");
        EXPECT_EQ(out, kRetryLine1 + kRetryLine2);
        EXPECT_EQ(fake.chat_requests().size(), 2u);
    }
}

TEST_F(VisionServerTest, EmptyThenRefusalIsAccepted) {
    fake.enqueue(ModelReply::empty_content());
    fake.enqueue(ModelReply::content("I am unable to see"));
    std::string out;
    auto result = analyze(options(0ms), out);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "I am unable to see");
    EXPECT_EQ(out, kRetryLine1 + kRetryLine2);
}

TEST_F(VisionServerTest, BadStatusIsNotRetried) {
    const std::pair<int, const char*> statuses[] = {
        {500, "Server Error: 500 Internal Server Error"},
        {404, "Server Error: 404 Not Found"},
        {503, "Server Error: 503 Service Unavailable"},
        {302, "Server Error: 302 Found"},
    };
    for (const auto& [status, text] : statuses) {
        SCOPED_TRACE(status);
        fake.clear_requests();
        fake.enqueue(ModelReply::status_only(status, "{\"error\":\"boom\"}"));
        std::string out;
        auto result = analyze(options(), out);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), text);
        EXPECT_EQ(out, "");
        EXPECT_EQ(fake.chat_requests().size(), 1u);
    }
}

TEST_F(VisionServerTest, ServerStoppedFailsAtOnce) {
    const VisionOptions o = options(1s);
    fake.stop();
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    auto result = analyze(o, out);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("Request failed: ", 0), 0u) << result.error();
    EXPECT_GT(result.error().size(), std::string("Request failed: ").size());
    EXPECT_EQ(out, "");
    EXPECT_LT(elapsed, 1s);
}

TEST_F(VisionServerTest, NotJsonGivesTheClientsText) {
    const std::string body = "<html>this is not json</html>";
    fake.enqueue(ModelReply::not_json(body));
    std::string out;
    auto result = analyze(options(), out);
    ASSERT_FALSE(result);
    http::Response same;
    same.status = 200;
    same.body = body;
    EXPECT_EQ(result.error(), same.json_body().error());
    EXPECT_EQ(fake.chat_requests().size(), 1u);
    EXPECT_EQ(out, "");
}

TEST_F(VisionServerTest, SlowAnswerTimesOut) {
    fake.enqueue(ModelReply::content("APP: late").with_delay(3s));
    VisionOptions o = options();
    o.timeout = 300ms;
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    auto result = analyze(o, out);
    ASSERT_FALSE(result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(result.error().rfind("Request failed: ", 0), 0u) << result.error();
    EXPECT_EQ(fake.chat_requests().size(), 1u);
}

TEST_F(VisionServerTest, StalledBodyGivesTheClientsText) {
    fake.enqueue(ModelReply::content("APP: late").with_body_stall(3s));
    VisionOptions o = options();
    o.timeout = 300ms;
    std::string out;
    auto result = analyze(o, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind("Request failed: ", 0), std::string::npos) << result.error();
    EXPECT_EQ(result.error().rfind("error decoding response body", 0), 0u) << result.error();
    EXPECT_EQ(fake.chat_requests().size(), 1u);
}

TEST_F(VisionServerTest, RepeatedWordsAreTruncatedWithLogLine) {
    fake.enqueue(ModelReply::repeated("loading", 10));
    std::string out;
    auto result = analyze(options(), out);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "loading loading loading loading");
    EXPECT_EQ(out, "[Qwen3VL] Truncated 6 repeated tokens from output\n");
}

TEST_F(VisionServerTest, AnAnswerOfMegabytesIsCutOnceBetweenCharacters) {
    // Words of 13 bytes and a blank: the bound falls inside an emoji.
    const std::string grin = "\xF0\x9F\x98\x80";
    std::string huge;
    for (int i = 0; huge.size() < 3'500'000; ++i) huge += (i % 2 ? "x" : "y") + grin + grin + grin + " ";
    ASSERT_EQ(limits::kDescriptionBytes % 14, 2u) << "the bound no longer falls inside an emoji";
    fake.enqueue(ModelReply::content(huge));

    std::string out;
    auto result = analyze(options(), out);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->size(), limits::kDescriptionBytes - 1);
    EXPECT_TRUE(is_valid_utf8(*result));
    EXPECT_EQ(*result, huge.substr(0, result->size()));
    EXPECT_EQ(out, "[Qwen3VL] Cut the answer from " + std::to_string(huge.size() - 1) + " to " +
                       std::to_string(limits::kDescriptionBytes - 1) + " bytes\n");

    // An answer at the bound is kept whole and says nothing.
    const std::string at_bound = huge.substr(0, limits::kDescriptionBytes - 2) + "zz";
    ASSERT_EQ(at_bound.size(), limits::kDescriptionBytes);
    fake.enqueue(ModelReply::content(at_bound));
    result = analyze(options(), out);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, at_bound);
    EXPECT_EQ(out, "");
}

TEST_F(VisionServerTest, AnyAnswerIsSurvived) {
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) % 256);
    std::string huge;
    for (int i = 0; i < 400000; ++i) huge += (i % 50 == 0 ? "same " : "w" + std::to_string(i % 7) + " ");
    std::string control = std::string("APP: \0\x01\x1b[31m red", 17);
    std::string nested(100000, '[');

    const std::pair<const char*, ModelReply> answers[] = {
        {"binary body", ModelReply::raw(binary)},
        {"binary content", ModelReply::content(binary)},
        {"control characters", ModelReply::content(control)},
        {"huge content", ModelReply::content(huge)},
        {"invalid UTF-8 inside a JSON text",
         ModelReply::raw("{\"choices\":[{\"message\":{\"content\":\"\xFF\xFE\"}}]}")},
        {"truncated JSON", ModelReply::raw(R"({"choices":[{"message":{"content":"APP)")},
        {"deep nesting", ModelReply::raw(nested + std::string(100000, ']'))},
        {"empty body", ModelReply::raw("")},
        {"huge status body", ModelReply::status_only(500, std::string(1 << 20, 'x'))},
    };
    for (const auto& [name, reply] : answers) {
        SCOPED_TRACE(name);
        fake.set_default_reply(reply);  // whether retried or not, nothing carries over
        std::string out;
        auto result = analyze(options(0ms), out);
        if (result) {
            EXPECT_FALSE(result->empty());
        } else {
            EXPECT_FALSE(result.error().empty());
        }
    }
}

// ---------------------------------------------------------------- the fake itself

Result<http::Response> post_json(const std::string& url, const std::string& body, const http::Headers& headers,
                                 long timeout_ms) {
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = headers;
    request.body = body;
    request.content_type = "application/json";
    request.timeout_ms = timeout_ms;
    return http::send(request);
}

TEST(FakeModelServer, HealthRecordsAndUnknownPaths) {
    FakeModelServer fake;
    auto health = http::get(fake.base_url() + "/health", {}, 1000);
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, R"({"status":"ok"})");

    fake.set_health_reply(ModelReply::status_only(503, R"({"error":"Loading model"})"));
    EXPECT_EQ(http::get(fake.base_url() + "/health", {}, 1000)->status, 503);

    auto unknown = post_json(fake.base_url() + "/v1/other", "{}", {{"X-Probe", "1"}}, 1000);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    auto chat = post_json(fake.chat_url(), R"({"model":"m"})", {}, 1000);
    ASSERT_TRUE(chat);
    auto content = chat->json_body()->at("choices").at(0).at("message").at("content");
    EXPECT_NE(content.get<std::string>().find("CATEGORY: Coding"), std::string::npos);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(fake.health_checks(), 2u);
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].path, "/v1/other");
    EXPECT_EQ(requests[2].header("x-probe"), "1");
    EXPECT_EQ(fake.chat_requests().size(), 1u);
    EXPECT_EQ(fake.chat_requests()[0].body, R"({"model":"m"})");
}

TEST(FakeModelServer, StopEndsPendingDelays) {
    FakeModelServer fake;
    fake.enqueue(ModelReply::content("late").with_delay(30s));
    std::thread client([&] { (void)post_json(fake.chat_url(), "{}", {}, 60000); });
    while (fake.chat_requests().empty()) std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    fake.stop();
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace qm::vision
