#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/agent.hpp"
#include "store_fixture.hpp"

namespace qm::agent {
namespace {

using qm::testing::StoreTest;

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st = {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(StoreTest, FirstStartCreatesStoreWithSchemaAndDefaults) {
    ASSERT_TRUE(initialize_agent(slot));
    ASSERT_TRUE(std::filesystem::exists(db_path()));

    std::vector<std::string> columns;
    for (auto& row : rows("PRAGMA table_info(reports)")) columns.push_back(row[1]);
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "description", "activity_type", "synced", "created_at",
                                                 "jira_ticket_id", "duration_seconds"}));
    EXPECT_EQ(rows("SELECT count(*) FROM config")[0][0], "0");

    ojson config = to_json(get_config(slot));
    EXPECT_EQ(config.dump(), ojson({{"devName", default_dev_name()},
                                    {"captureInterval", 60000},
                                    {"visionModel", "Qwen/Qwen3-VL-2B-Instruct"},
                                    {"gpuLayers", 16}})
                                 .dump());
}

TEST_F(StoreTest, StoreFolderAndFileAreOwnerOnly) {
    initialize_agent(slot);
    EXPECT_EQ(mode_of(home.path() / "Quillmark"), 0700u);
    EXPECT_EQ(mode_of(db_path()), 0600u);

    // An older store created with wider modes is tightened on the next open.
    chmod((home.path() / "Quillmark").c_str(), 0755);
    chmod(db_path().c_str(), 0644);
    initialize_agent(slot);
    EXPECT_EQ(mode_of(home.path() / "Quillmark"), 0700u);
    EXPECT_EQ(mode_of(db_path()), 0600u);
}

TEST_F(StoreTest, OldStoreGainsTheLaterColumns) {
    std::filesystem::create_directories(home.path() / "Quillmark");
    {
        // As an older program left it: written past the store's own opener, which would
        // bring it up to date.
        auto old = db::Connection::open(db_path(), store::kOpenFlags, store::kBusyTimeoutMs);
        ASSERT_TRUE(old) << old.error();
        ASSERT_TRUE(old->exec("CREATE TABLE reports (id INTEGER PRIMARY KEY, description TEXT, activity_type TEXT, "
                              "synced INTEGER DEFAULT 0, created_at TEXT DEFAULT CURRENT_TIMESTAMP);"
                              "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT);"
                              "INSERT INTO reports (description, activity_type) VALUES ('old', 'Coding');"));
    }
    initialize_agent(slot);
    EXPECT_EQ(rows("SELECT description, jira_ticket_id, duration_seconds FROM reports"),
              (std::vector<std::vector<std::string>>{{"old", "NULL", "30"}}));
    // A second construction on a current store changes nothing.
    initialize_agent(slot);
    EXPECT_EQ(rows("SELECT count(*) FROM pragma_table_info('reports')")[0][0], "7");
}

TEST_F(StoreTest, StoredGpuLayersTexts) {
    struct Case {
        const char* stored;
        int expected;
    };
    // clang-format off
    const Case cases[] = {{"-5", -5},  {"+7", 7},   {"007", 7},   {"", 16},         {"-", 16},
                          {" 7", 16},  {"7 ", 16},  {"7.0", 16},  {"abc", 16},      {"3000000000", 16},
                          {"2147483647", 2147483647}, {"-2147483648", -2147483648}, {"2147483648", 16}};
    // clang-format on
    initialize_agent(slot);
    for (const auto& c : cases) {
        auto conn = connect();
        auto stmt = conn.prepare("INSERT OR REPLACE INTO config (key, value) VALUES ('gpu_layers', ?)");
        stmt->bind(1, std::string_view(c.stored)).step();
        initialize_agent(slot);
        EXPECT_EQ(get_config(slot).gpu_layers, c.expected) << "stored: '" << c.stored << "'";
    }
}

TEST_F(StoreTest, StoredSettingsOverrideDefaults) {
    initialize_agent(slot);
    exec("INSERT INTO config VALUES ('dev_name', ''), ('vision_model', 'other-model')");
    initialize_agent(slot);
    EXPECT_EQ(get_config(slot).dev_name, "");  // an empty stored name is kept
    EXPECT_EQ(get_config(slot).vision_model, "other-model");
    // A non-text value leaves the default.
    exec("UPDATE config SET value = x'41' WHERE key = 'vision_model'");
    exec("UPDATE config SET value = NULL WHERE key = 'dev_name'");
    initialize_agent(slot);
    EXPECT_EQ(get_config(slot).vision_model, "Qwen/Qwen3-VL-2B-Instruct");
    EXPECT_EQ(get_config(slot).dev_name, default_dev_name());
}

TEST_F(StoreTest, UpdateConfigReplacesAllAndStoresThree) {
    initialize_agent(slot);
    exec("INSERT INTO config VALUES ('vision_model', 'kept')");
    AgentConfig only_name;
    only_name.dev_name = "A";
    EXPECT_TRUE(update_config(slot, only_name));
    EXPECT_EQ(to_json(get_config(slot)).dump(),
              R"({"devName":"A","captureInterval":null,"visionModel":null,"gpuLayers":null})");
    EXPECT_EQ(rows("SELECT key, value FROM config ORDER BY key"),
              (std::vector<std::vector<std::string>>{{"dev_name", "A"}, {"vision_model", "kept"}}));

    AgentConfig negative;
    negative.gpu_layers = -3;
    negative.capture_interval = 5;
    update_config(slot, negative);
    EXPECT_EQ(rows("SELECT value FROM config WHERE key = 'gpu_layers'")[0][0], "-3");
    EXPECT_TRUE(rows("SELECT 1 FROM config WHERE key = 'capture_interval'").empty());

    initialize_agent(slot);
    AgentConfig after = get_config(slot);
    EXPECT_EQ(after.dev_name, "A");
    EXPECT_EQ(after.capture_interval, 60000u);
    EXPECT_EQ(after.vision_model, "kept");
    EXPECT_EQ(after.gpu_layers, -3);
}

TEST_F(StoreTest, EmptySlotAnswersWithoutTouchingTheStore) {
    AgentConfig config;
    config.dev_name = "B";
    EXPECT_TRUE(update_config(slot, config));
    EXPECT_TRUE(start_monitoring(slot));
    EXPECT_TRUE(stop_monitoring(slot));
    EXPECT_EQ(to_json(get_config(slot)).dump(),
              R"({"devName":null,"captureInterval":null,"visionModel":null,"gpuLayers":null})");
    EXPECT_EQ(get_status(slot).dump(), R"({"isRunning":false,"reportsSent":0})");

    auto report = save_activity(slot, "d", "Coding", std::nullopt);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->id.has_value());
    EXPECT_FALSE(report->synced);
    EXPECT_EQ(report->timestamp.size(), 19u);
    EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(StoreTest, SaveActivityStoresRowsAndCounts) {
    initialize_agent(slot);
    start_monitoring(slot);
    auto first = save_activity(slot, "one", "Coding", std::nullopt);
    auto second = save_activity(slot, "", "Anything at all", std::string("PROJ-1"));
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->id && second->id);
    EXPECT_LT(*first->id, *second->id);
    EXPECT_EQ(to_json(*first)["activity_type"], "Coding");
    EXPECT_EQ(rows("SELECT description, activity_type, synced, jira_ticket_id, duration_seconds FROM reports"),
              (std::vector<std::vector<std::string>>{{"one", "Coding", "0", "NULL", "30"},
                                                     {"", "Anything at all", "0", "PROJ-1", "30"}}));
    EXPECT_EQ(get_status(slot).dump(), R"({"isRunning":true,"reportsSent":2})");

    // A reload builds a fresh agent: counts reset, rows kept.
    initialize_agent(slot);
    EXPECT_EQ(get_status(slot).dump(), R"({"isRunning":false,"reportsSent":0})");
    EXPECT_EQ(rows("SELECT count(*) FROM reports")[0][0], "2");
}

TEST_F(StoreTest, SaveActivityThatStoresNothingIsAnError) {
    initialize_agent(slot);
    exec("DROP TABLE reports");
    auto failed_insert = save_activity(slot, "d", "Coding", std::nullopt);
    ASSERT_FALSE(failed_insert);
    EXPECT_EQ(failed_insert.error(), "Failed to save activity: no such table: reports");

    std::filesystem::remove_all(home.path() / "Quillmark");
    auto failed_open = save_activity(slot, "d", "Coding", std::nullopt);
    ASSERT_FALSE(failed_open);
    EXPECT_EQ(failed_open.error(), "Failed to save activity: unable to open database file");
    EXPECT_EQ(get_status(slot)["reportsSent"], 2);  // every call is counted
}

TEST_F(StoreTest, LockedStoreWaitsForTheOtherConnection) {
    initialize_agent(slot);
    auto holder = connect();
    ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.exec("COMMIT");
    });
    auto saved = save_activity(slot, "after the lock", "Coding", std::nullopt);
    release.join();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->id.has_value());
}

TEST_F(StoreTest, LockHeldPastTheBusyTimeoutFails) {
    initialize_agent(slot);
    auto holder = connect();
    ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
    auto start = std::chrono::steady_clock::now();
    auto saved = save_activity(slot, "blocked", "Coding", std::nullopt);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to save activity: database is locked");
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

TEST_F(StoreTest, SavesOutlastTheirOwnConnections) {
    initialize_agent(slot);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(save_activity(slot, "d", "Coding", std::nullopt));
    // The write-ahead log stays between operations instead of being rebuilt by each.
    EXPECT_TRUE(std::filesystem::exists(db_path() + "-wal"));
    EXPECT_EQ(mode_of(db_path() + "-wal"), 0600u);
    EXPECT_EQ(rows("SELECT count(*) FROM reports")[0][0], "3");
}

TEST_F(StoreTest, AKilledProcessLosesNoAcknowledgedSave) {
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(acks[0]);
        AgentSlot own;
        initialize_agent(own);
        for (;;) {
            auto saved = save_activity(own, "saved before the kill", "Coding", std::nullopt);
            if (!saved || !saved->id) _exit(1);
            int64_t id = *saved->id;
            if (write(acks[1], &id, sizeof id) != sizeof id) _exit(1);
        }
    }
    close(acks[1]);
    std::vector<int64_t> acknowledged;
    auto read_ack = [&] {
        int64_t id = 0;
        if (read(acks[0], &id, sizeof id) != sizeof id) return false;
        acknowledged.push_back(id);
        return true;
    };
    // Killed while it goes on saving: the kill lands in the middle of some save.
    while (acknowledged.size() < 200 && read_ack()) {
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    while (read_ack()) {
    }
    close(acks[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process ended on its own";
    ASSERT_GE(acknowledged.size(), 200u);

    auto stored = rows("SELECT id FROM reports ORDER BY id");
    std::set<int64_t> ids;
    for (const auto& row : stored) ids.insert(std::stoll(row[0]));
    for (int64_t id : acknowledged) EXPECT_TRUE(ids.count(id)) << "acknowledged report " << id << " is lost";
    EXPECT_EQ(rows("PRAGMA integrity_check")[0][0], "ok");
}

TEST_F(StoreTest, CorruptStoreDegradesWithoutCrashing) {
    std::filesystem::create_directories(home.path() / "Quillmark");
    std::ofstream(db_path()) << std::string(4096, 'x');
    ASSERT_TRUE(initialize_agent(slot));
    EXPECT_EQ(get_config(slot).gpu_layers, 16);
    auto saved = save_activity(slot, "d", "Coding", std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to save activity: file is not a database");
}

TEST(AgentConfigJson, ReaderForms) {
    struct Case {
        const char* input;
        const char* expected;  // the config written back, or the refusal text
    };
    const Case cases[] = {
        {R"({})", R"({"devName":null,"captureInterval":null,"visionModel":null,"gpuLayers":null})"},
        {R"({"devName":"A","other":1})", R"({"devName":"A","captureInterval":null,"visionModel":null,"gpuLayers":null})"},
        {R"(["n", 5, "m", -2])", R"({"devName":"n","captureInterval":5,"visionModel":"m","gpuLayers":-2})"},
        {R"([null, null, null, null])", R"({"devName":null,"captureInterval":null,"visionModel":null,"gpuLayers":null})"},
        {R"(["n", 5])", "invalid length 2, expected struct AgentConfig with 4 elements"},
        {R"([1, 2, 3, 4, 5])", "invalid length 5, expected fewer elements in array"},
        {R"("text")", R"(invalid type: string "text", expected struct AgentConfig)"},
        {R"(null)", "invalid type: null, expected struct AgentConfig"},
        {R"({"gpuLayers":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"gpuLayers":3000000000})", "invalid value: integer `3000000000`, expected i32"},
        {R"({"captureInterval":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"devName":7})", "invalid type: integer `7`, expected a string"},
        {R"({"captureInterval":18446744073709551615})",
         R"({"devName":null,"captureInterval":18446744073709551615,"visionModel":null,"gpuLayers":null})"},
    };
    for (const auto& c : cases) {
        auto config = agent_config_from_json(json::parse(c.input));
        std::string got = config ? to_json(*config).dump() : config.error();
        EXPECT_EQ(got, c.expected) << "input: " << c.input;
    }
}

}  // namespace
}  // namespace qm::agent
