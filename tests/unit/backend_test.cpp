// Team backend settings and headers, the loopback rule for address overrides, the
// renewal decision and the backend's timestamps.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "backend/backend.hpp"
#include "backend/caller.hpp"
#include "core/endpoints.hpp"

namespace qm {
namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LoopbackUrl, AcceptsOnlyThisMachine) {
    struct Case {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.1", true},
        {"https://127.1.2.3:1/x", true},
        {"http://localhost:9", true},
        {"http://LOCALHOST/path", true},
        {"http://[::1]:8080/", true},
        {"http://127.0.0.1:8080/v1?x=1", true},
        {"http://128.0.0.1:8080", false},
        {"http://127.0.0.1.evil.example:8080", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1@evil.example", false},
        {"http://evil.example#@127.0.0.1", false},
        {"http://127.0.0.256", false},
        {"http://127.0.0", false},
        {"ftp://127.0.0.1", false},
        {"127.0.0.1:8080", false},
        {"http://[::2]:8080", false},
        {"http://127.0.0.1:80a", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoints::is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(LoopbackUrl, OverrideHonouredOnlyForLoopback) {
    {
        ScopedEnv env("QUILLMARK_LLM_URL", "http://127.0.0.1:5555");
        EXPECT_EQ(endpoints::llm_base_url(), "http://127.0.0.1:5555");
    }
    {
        ScopedEnv env("QUILLMARK_LLM_URL", "http://203.0.113.9:8080");
        testing::internal::CaptureStdout();
        EXPECT_EQ(endpoints::llm_base_url(), "http://localhost:8080");
        EXPECT_EQ(endpoints::llm_base_url(), "http://localhost:8080");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Ignoring QUILLMARK_LLM_URL"), std::string::npos) << out;
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "reported once: " << out;
    }
    {
        ScopedEnv env("QUILLMARK_LLM_URL", nullptr);
        EXPECT_EQ(endpoints::llm_base_url(), "http://localhost:8080");
    }
}

TEST(BackendSettings, SetVariableWinsEvenWhenEmpty) {
    std::string default_url;
    {
        ScopedEnv env("VITE_SUPABASE_URL", nullptr);
        default_url = backend::get_supabase_url();
        EXPECT_TRUE(default_url.starts_with("https://"));
        EXPECT_FALSE(default_url.ends_with("/"));
    }
    {
        ScopedEnv env("VITE_SUPABASE_URL", "");
        EXPECT_EQ(backend::get_supabase_url(), "");
    }
    {
        ScopedEnv env("VITE_SUPABASE_URL", "https://team.example/");
        EXPECT_EQ(backend::get_supabase_url(), "https://team.example/");
        EXPECT_EQ(backend::request("GET", "/auth/v1/user", "tok").url, "https://team.example//auth/v1/user");
    }
    {
        ScopedEnv env("VITE_SUPABASE_URL", "https://bad\xff.example");
        EXPECT_EQ(backend::get_supabase_url(), default_url);
    }
}

TEST(BackendSettings, HeadersOfEachKindOfRequest) {
    ScopedEnv url("VITE_SUPABASE_URL", "http://127.0.0.1:1");
    ScopedEnv key("VITE_SUPABASE_PUBLIC_KEY", "pub-key");
    auto get = backend::request("GET", "/rest/v1/team_members?user_id=eq.u", "access");
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.url, "http://127.0.0.1:1/rest/v1/team_members?user_id=eq.u");
    EXPECT_EQ(get.headers, (http::Headers{{"apikey", "pub-key"}}));
    EXPECT_EQ(get.bearer_token, "access");

    auto insert = backend::request("POST", "/rest/v1/work_sessions", "access", backend::Prefer::insert);
    backend::set_json_body(insert, ojson{{"b", 1}, {"a", 2}});
    EXPECT_EQ(insert.headers, (http::Headers{{"apikey", "pub-key"}, {"Prefer", "return=minimal"}}));
    EXPECT_EQ(insert.body, R"({"b":1,"a":2})");
    EXPECT_EQ(insert.content_type, "application/json");

    auto refresh = backend::request("POST", "/auth/v1/token?grant_type=refresh_token", "");
    EXPECT_TRUE(refresh.bearer_token.empty());
    EXPECT_EQ(refresh.headers, (http::Headers{{"apikey", "pub-key"}}));
}

TEST(Renewal, DecidedByStatusAndErrorCodeNeverByText) {
    struct Case {
        long status;
        std::string body;
        std::string code;
        bool renew;
    } cases[] = {
        // PostgREST's token refusals, whatever status carries them.
        {401, R"({"code":"PGRST301","message":"JWT expired"})", "PGRST301", true},
        {401, R"({"code":"PGRST302","message":"Anonymous access is disabled"})", "PGRST302", true},
        {400, R"({"code":"PGRST303","message":"JWT claim invalid"})", "PGRST303", true},
        {403, R"({"code":"PGRST301","message":"JWSError"})", "PGRST301", true},
        // The auth service: a numeric "code", its own text in "error_code".
        {401, R"({"code":401,"error_code":"bad_jwt","msg":"invalid JWT"})", "bad_jwt", true},
        {403, R"({"code":403,"error_code":"bad_jwt","msg":"token is expired"})", "bad_jwt", true},
        // 401 is a refusal of the token even without a readable body.
        {401, "expired", "", true},
        {401, "{}", "", true},
        // Texts that merely mention a token refusal are no refusal.
        {500, R"({"message":"upstream answered 401"})", "", false},
        {400, R"({"code":"PGRST204","message":"column 'PGRST301' not found"})", "PGRST204", false},
        {502, "proxy: PGRST3 401 Unauthorized", "", false},
        {400, R"({"code":"PGRST300x","message":"JWT"})", "PGRST300x", false},
        {500, R"({"code":"PGRST300","message":"Server lacks JWT secret"})", "PGRST300", false},
        // Refusals of the request, not of the token.
        {403, R"({"code":"42501","message":"new row violates row-level security"})", "42501", false},
        {403, "", "", false},
        {409, R"({"code":"23505","message":"duplicate key"})", "23505", false},
        {404, R"({"code":"PGRST205"})", "PGRST205", false},
        {200, "[]", "", false},
    };
    for (const auto& c : cases) {
        http::Response response;
        response.status = c.status;
        response.body = c.body;
        const std::string code = backend::error_code(response);
        EXPECT_EQ(code, c.code) << c.status << " " << c.body;
        EXPECT_EQ(backend::needs_renewal(c.status, code), c.renew) << c.status << " " << c.body;
    }
    // A body that could not be read whole names no code.
    http::Response cut;
    cut.status = 400;
    cut.body = R"({"code":"PGRST301"})";
    cut.body_error = "transfer closed";
    EXPECT_EQ(backend::error_code(cut), "");
}

}  // namespace
}  // namespace qm
