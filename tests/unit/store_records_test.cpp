// The typed records of the `config` table: their stored forms and strict reads.
#include <gtest/gtest.h>

#include "store/records.hpp"
#include "store/settings.hpp"

namespace qm::store {
namespace {

const std::string kFullRecord =
    R"({"user":{"id":"u-1","email":"ada@example.com","display_name":"Ada","avatar_url":"https://a/p.png","provider":"google"},)"
    R"("access_token":"at","refresh_token":"rt","provider":"google"})";

TEST(AuthRecord, StoredFormHasFixedKeysAndNulls) {
    AuthSession session{{"u-1", "", "Ada", std::nullopt, "jira"}, "at", std::nullopt, "jira"};
    EXPECT_EQ(to_stored_text(session),
              R"({"user":{"id":"u-1","email":"","display_name":"Ada","avatar_url":null,"provider":"jira"},)"
              R"("access_token":"at","refresh_token":null,"provider":"jira"})");
    auto back = parse_auth_session(kFullRecord);
    ASSERT_TRUE(back);
    EXPECT_EQ(to_stored_text(*back), kFullRecord);
}

TEST(AuthRecord, ReadForm) {
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    } cases[] = {
        {"full", kFullRecord, true},
        {"keys in another order, extra key",
         R"({"provider":"linear","extra":1,"access_token":"at","user":{"provider":"linear","display_name":"A","email":"","id":"x"}})",
         true},
        {"null optionals", R"({"user":{"id":"x","email":"","display_name":"A","avatar_url":null,"provider":"google"},"access_token":"at","refresh_token":null,"provider":"google"})", true},
        {"trailing white space", kFullRecord + " \t\r\n", true},
        {"not JSON", "{nope", false},
        {"no provider", R"({"user":{"id":"x","email":"","display_name":"A","provider":"google"},"access_token":"at"})", false},
        {"user without email", R"({"user":{"id":"x","display_name":"A","provider":"google"},"access_token":"at","provider":"google"})", false},
        {"key twice", R"({"user":{"id":"x","email":"","display_name":"A","provider":"google"},"access_token":"at","access_token":"b","provider":"google"})", false},
        {"nested key twice", R"({"user":{"id":"x","id":"y","email":"","display_name":"A","provider":"google"},"access_token":"at","provider":"google"})", false},
        {"number token", R"({"user":{"id":"x","email":"","display_name":"A","provider":"google"},"access_token":5,"provider":"google"})", false},
        {"number avatar", R"({"user":{"id":"x","email":"","display_name":"A","avatar_url":1,"provider":"google"},"access_token":"a","provider":"google"})", false},
        {"text after the object", kFullRecord + " x", false},
        {"array", "[]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_auth_session(c.text).has_value(), c.readable) << c.name;
}

TEST(UserSessionForm, StoredTextHasFiveKeysInOrderWithNulls) {
    UserSession session{"u-1", std::nullopt, "at", std::nullopt, "dev@example.com"};
    EXPECT_EQ(to_stored_text(session),
              R"({"user_id":"u-1","team_id":null,"access_token":"at","refresh_token":null,"email":"dev@example.com"})");
    session.team_id = "t-1";
    session.refresh_token = "rt";
    EXPECT_EQ(to_stored_text(session),
              R"({"user_id":"u-1","team_id":"t-1","access_token":"at","refresh_token":"rt","email":"dev@example.com"})");
}

TEST(UserSessionForm, ReadForm) {
    struct Case {
        const char* text;
        bool readable;
    } cases[] = {
        {R"({"email":"e","access_token":"a","user_id":"u"})", true},
        {R"({"user_id":"u","team_id":null,"access_token":"a","refresh_token":null,"email":"e","extra":[1]})", true},
        {" \t\r\n{\"user_id\":\"u\",\"access_token\":\"a\",\"email\":\"e\"} \t\r\n", true},
        {R"({"user_id":"u","access_token":"a"})", false},            // no email
        {R"({"user_id":7,"access_token":"a","email":"e"})", false},  // number
        {R"({"user_id":"u","access_token":"a","email":"e","team_id":5})", false},
        {R"({"user_id":"u","user_id":"v","access_token":"a","email":"e"})", false},  // key twice
        {R"({"user_id":"u","access_token":"a","email":"e"} x)", false},
        {R"([1,2])", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_user_session(c.text).has_value(), c.readable) << c.text;
    auto full = parse_user_session(R"({"refresh_token":"r","team_id":"t","email":"e","access_token":"a","user_id":"u"})");
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (UserSession{"u", "t", "a", "r", "e"}));
}

TEST(StrictJson, DuplicateKeysAndTrailingTextAreRefused) {
    struct Case {
        const char* text;
        bool readable;
    } cases[] = {
        {R"({"a":1,"b":{"a":2}})", true},  // the same name in another object
        {R"([{"a":1},{"a":2}])", true},    // and in sibling objects
        {" {\"a\":1} \t\r\n", true},
        {R"({"a":1,"a":1})", false},
        {R"({"a":{"b":1,"b":2}})", false},
        {R"({"a":1} x)", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_strict(c.text).has_value(), c.readable) << c.text;
}

TEST(PendingBatch, ReadFormAndStoredForm) {
    using Batches = std::vector<PendingBatch>;
    // An entry that does not read is passed over and counted; the others stay.
    struct Case {
        const char* text;
        std::optional<PendingRecord> record;
    } cases[] = {
        {R"([{"user_id":"u-1","ids":[1,2,3]}])", PendingRecord{{{"u-1", {1, 2, 3}}}, 0}},
        {R"( [{"ids":[4],"user_id":"u-2","extra":1}, {"user_id":null,"ids":[5]}] )",
         PendingRecord{{{"u-2", {4}}, {std::nullopt, {5}}}, 0}},
        {"[]", PendingRecord{}},
        // An earlier version's record: the ids alone, for no account.
        {"[1,2,3]", PendingRecord{{{std::nullopt, {1, 2, 3}}}, 0}},
        {" [9223372036854775807, -1] ", PendingRecord{{{std::nullopt, {9223372036854775807, -1}}}, 0}},
        {R"([{"user_id":"B","ids":[1,2]},{"user_id":"A","ids":"oops"}])", PendingRecord{{{"B", {1, 2}}}, 1}},
        {R"([{"user_id":"A","ids":[]},{"user_id":"B","ids":[3]}])", PendingRecord{{{"B", {3}}}, 1}},
        {R"([{"user_id":"u-1"}])", PendingRecord{{}, 1}},
        {R"([{"ids":[1]}])", PendingRecord{{}, 1}},
        {R"([{"user_id":7,"ids":[1]},{"user_id":"u-2","ids":[2]}])", PendingRecord{{{"u-2", {2}}}, 1}},
        {R"([{"user_id":"u-1","ids":[1.5]}])", PendingRecord{{}, 1}},
        {R"([1,{"user_id":"u-1","ids":[1]}])", PendingRecord{{{"u-1", {1}}}, 1}},
        {"[1,2.5]", PendingRecord{{}, 2}},
        {"[1,\"2\"]", PendingRecord{{}, 2}},
        {"[true]", PendingRecord{{}, 1}},
        {"[9223372036854775808]", PendingRecord{{}, 1}},
        // Not a list, or not JSON: nothing in it can be told apart.
        {R"([{"user_id":"u-1","user_id":"u-2","ids":[1]}])", std::nullopt},
        {"{\"ids\":[1]}", std::nullopt},
        {"[1] [2]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pending_batches(c.text), c.record) << c.text;

    auto conn = db::Connection::open(":memory:", 0x46, 1000);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->exec("CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT)"));
    EXPECT_EQ(read_pending_batches(*conn), Batches{});
    const Batches batches{{"u-1", {4, 5, 6}}, {std::nullopt, {7}}};
    ASSERT_TRUE(write_pending_batches(*conn, batches));
    auto stored = conn->prepare("SELECT value FROM config WHERE key = 'sync_pending_batch'");
    ASSERT_TRUE(stored && stored->step() == db::Step::Row);
    EXPECT_EQ(stored->text(0), R"([{"user_id":"u-1","ids":[4,5,6]},{"user_id":null,"ids":[7]}])");
    EXPECT_EQ(read_pending_batches(*conn), batches);
    ASSERT_TRUE(write_pending_batches(*conn, {}));
    EXPECT_EQ(conn->prepare("SELECT value FROM config")->step(), db::Step::Done);
    ASSERT_TRUE(conn->exec("INSERT INTO config VALUES ('sync_pending_batch', 'not a list')"));
    EXPECT_EQ(read_pending_batches(*conn), Batches{});
    EXPECT_EQ(read_pending_record(*conn), (PendingRecord{{}, 1}));
    ASSERT_TRUE(conn->exec(R"(UPDATE config SET value = '[{"user_id":"B","ids":[1,2]},{"user_id":"A","ids":"oops"}]')"));
    EXPECT_EQ(read_pending_batches(*conn), (Batches{{"B", {1, 2}}}));
    EXPECT_EQ(read_pending_record(*conn), (PendingRecord{{{"B", {1, 2}}}, 1}));
}

TEST(Settings, EachKeyReadsAndWritesOnlyItsOwnRow) {
    auto conn = db::Connection::open(":memory:", 0x46, 1000);
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->exec("CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT);"
                           "INSERT INTO config VALUES ('dev_name', NULL), ('gpu_layers', X'37')"));
    struct Case {
        Setting setting;
        const char* key;
    } cases[] = {
        {Setting::JiraAccessToken, "jira_access_token"},
        {Setting::JiraRefreshToken, "jira_refresh_token"},
        {Setting::JiraCloudId, "jira_cloud_id"},
        {Setting::DevName, "dev_name"},
        {Setting::VisionModel, "vision_model"},
        {Setting::GpuLayers, "gpu_layers"},
    };
    // A missing row, a NULL and a blob are all no text.
    for (const auto& c : cases) EXPECT_EQ(read_setting(*conn, c.setting), std::nullopt) << c.key;
    for (const auto& c : cases) {
        EXPECT_STREQ(setting_key(c.setting), c.key);
        ASSERT_TRUE(write_setting(*conn, c.setting, std::string("v-") + c.key)) << c.key;
    }
    for (const auto& c : cases) EXPECT_EQ(read_setting(*conn, c.setting), std::string("v-") + c.key) << c.key;
    ASSERT_TRUE(write_setting(*conn, Setting::DevName, ""));
    EXPECT_EQ(read_setting(*conn, Setting::DevName), "");
    auto count = conn->prepare("SELECT count(*) FROM config");
    ASSERT_EQ(count->step(), db::Step::Row);
    EXPECT_EQ(count->integer(0), 6);
}

}  // namespace
}  // namespace qm::store
