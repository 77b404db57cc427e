// The trackers' table: what a sign-in asks of each tracker, read from one row, and
// how the client and the signed-in person are taken from it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "oauth/callback_listener.hpp"
#include "oauth/trackers.hpp"
#include "support/temp_dir.hpp"

namespace qm::oauth {
namespace {

using qm::testing::ScopedEnv;

// Points every tracker service at a loopback address, as the tests' fakes do.
struct LoopbackServices {
    ScopedEnv auth{"QUILLMARK_ATLASSIAN_AUTH_URL", "http://127.0.0.1:7001/auth"};
    ScopedEnv api{"QUILLMARK_ATLASSIAN_API_URL", "http://127.0.0.1:7002/api"};
    ScopedEnv web{"QUILLMARK_LINEAR_WEB_URL", "http://127.0.0.1:7003/web"};
    ScopedEnv linear{"QUILLMARK_LINEAR_API_URL", "http://127.0.0.1:7004/lin"};
};

TEST(Trackers, EachRowGivesItsProvidersFacts) {
    LoopbackServices services;
    struct Case {
        const char* provider;
        const char* title;
        const char* id_variable;
        const char* secret_variable;
        std::optional<std::string> placeholder;
        std::vector<std::string> scopes;
        std::string authorization_endpoint;
        std::string token_endpoint;
        std::optional<std::string> audience;
        std::string profile_method;
        std::string profile_url;
        std::string profile_body;
    } cases[] = {
        {"jira", "Jira", "VITE_JIRA_CLIENT_ID", "VITE_JIRA_CLIENT_SECRET", "YOUR_ATLASSIAN_CLIENT_ID", {"read:jira-work", "read:jira-user", "offline_access", "read:me"}, "http://127.0.0.1:7001/auth/authorize", "http://127.0.0.1:7001/auth/oauth/token", "127.0.0.1", "GET", "http://127.0.0.1:7002/api/me", ""},
        {"linear", "Linear", "VITE_LINEAR_CLIENT_ID", "VITE_LINEAR_CLIENT_SECRET", std::nullopt, {"read", "issues:create"}, "http://127.0.0.1:7003/web/oauth/authorize", "http://127.0.0.1:7004/lin/oauth/token", std::nullopt, "POST", "http://127.0.0.1:7004/lin/graphql", R"({ "query": "{ viewer { id email name avatarUrl } }" })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        const Tracker* row = find_tracker(c.provider);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->provider, c.provider);
        EXPECT_STREQ(row->title, c.title);
        EXPECT_STREQ(row->client_id_variable, c.id_variable);
        EXPECT_STREQ(row->client_secret_variable, c.secret_variable);
        EXPECT_EQ(row->client_id_placeholder ? std::optional<std::string>(row->client_id_placeholder) : std::nullopt,
                  c.placeholder);
        EXPECT_EQ(row->scopes, c.scopes);
        EXPECT_EQ(row->authorization_endpoint(), c.authorization_endpoint);
        EXPECT_EQ(row->token_endpoint(), c.token_endpoint);
        EXPECT_EQ(row->audience ? std::optional<std::string>(row->audience()) : std::nullopt, c.audience);
        EXPECT_STREQ(row->profile.method, c.profile_method.c_str());
        EXPECT_EQ(row->profile.url(), c.profile_url);
        EXPECT_STREQ(row->profile.body, c.profile_body.c_str());
    }
    EXPECT_EQ(find_tracker("jira"), &jira_tracker());
    EXPECT_EQ(find_tracker("linear"), &linear_tracker());
    for (const char* other : {"google", "Jira", "LINEAR", "", "jira "}) EXPECT_EQ(find_tracker(other), nullptr) << other;
}

TEST(Trackers, TheRealServicesAreTheDefaults) {
    ScopedEnv auth("QUILLMARK_ATLASSIAN_AUTH_URL", std::nullopt);
    ScopedEnv api("QUILLMARK_ATLASSIAN_API_URL", std::nullopt);
    ScopedEnv web("QUILLMARK_LINEAR_WEB_URL", std::nullopt);
    ScopedEnv linear("QUILLMARK_LINEAR_API_URL", std::nullopt);
    EXPECT_EQ(jira_tracker().authorization_endpoint(), "https://auth.atlassian.com/authorize");
    EXPECT_EQ(jira_tracker().token_endpoint(), "https://auth.atlassian.com/oauth/token");
    EXPECT_EQ(jira_tracker().audience(), "api.atlassian.com");
    EXPECT_EQ(jira_tracker().profile.url(), "https://api.atlassian.com/me");
    EXPECT_EQ(linear_tracker().authorization_endpoint(), "https://linear.app/oauth/authorize");
    EXPECT_EQ(linear_tracker().token_endpoint(), "https://api.linear.app/oauth/token");
    EXPECT_EQ(linear_tracker().profile.url(), "https://api.linear.app/graphql");
}

TEST(Trackers, ClientVariablesAreReadAtEveryCall) {
    LoopbackServices services;
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::optional<std::string> secret;
        std::optional<std::string> read_id;
        std::optional<std::string> read_secret;
    } cases[] = {
        {"both set", "client-1", "s e/cret", "client-1", "s e/cret"},
        {"unset", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"empty values are values", "", "", "", ""},
        {"not UTF-8 counts as unset", "\xff\xfe", "\xc3", std::nullopt, std::nullopt},
    };
    for (const Tracker* row : {&jira_tracker(), &linear_tracker()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(row->provider) + ": " + c.name);
            ScopedEnv id(row->client_id_variable, c.id);
            ScopedEnv secret(row->client_secret_variable, c.secret);
            EXPECT_EQ(client_id_of(*row), c.read_id);
            EXPECT_EQ(client_secret_of(*row), c.read_secret);
            OAuthClient client = client_of(*row, "given-id");
            EXPECT_EQ(client.client_id, "given-id");
            EXPECT_EQ(client.secret, c.read_secret);
            EXPECT_EQ(client.authorization_endpoint, row->authorization_endpoint());
            EXPECT_EQ(client.token_endpoint, row->token_endpoint());
            EXPECT_EQ(client.redirect_uri, REDIRECT_URI);
        }
    }
}

TEST(Trackers, ThePersonIsReadAtTheRowsPath) {
    struct Case {
        const Tracker& row;
        const char* answer;
        TrackerPerson person;
    } cases[] = {
        {jira_tracker(),
         R"({"account_id":"a-1","email":"e@x","name":"Ada","picture":"https://p/a.png","id":"ignored"})",
         {"a-1", "e@x", "Ada", "https://p/a.png"}},
        {jira_tracker(), R"({"account_id":7,"email":null,"picture":{}})", {"", "", "", std::nullopt}},
        {jira_tracker(), R"(["a-1"])", {"", "", "", std::nullopt}},
        {linear_tracker(),
         R"({"data":{"viewer":{"id":"l-1","email":"l@x","name":"Lin","avatarUrl":"https://p/l.png"}}})",
         {"l-1", "l@x", "Lin", "https://p/l.png"}},
        {linear_tracker(), R"({"data":{"viewer":{"id":"l-1","avatarUrl":null}}})", {"l-1", "", "", std::nullopt}},
        {linear_tracker(), R"({"id":"l-1","email":"l@x"})", {"", "", "", std::nullopt}},
        {linear_tracker(), R"({"data":{"viewer":"l-1"}})", {"", "", "", std::nullopt}},
        {linear_tracker(), R"({"data":[{"viewer":{"id":"l-1"}}]})", {"", "", "", std::nullopt}},
        {linear_tracker(), R"({"errors":[{"message":"no"}]})", {"", "", "", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.row.provider) + " " + c.answer);
        TrackerPerson person = read_person(c.row, json::parse(c.answer));
        EXPECT_EQ(person.id, c.person.id);
        EXPECT_EQ(person.email, c.person.email);
        EXPECT_EQ(person.name, c.person.name);
        EXPECT_EQ(person.avatar_url, c.person.avatar_url);
    }
}

}  // namespace
}  // namespace qm::oauth
