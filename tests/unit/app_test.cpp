#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/args.hpp"
#include "store_fixture.hpp"

namespace qm::app {
namespace {

struct Answer {
    bool handled = false;
    int replies = 0;
    Result<ojson> result = ojson(nullptr);
};

class CommandTest : public qm::testing::StoreTest {
protected:
    App app;

    Answer call(const std::string& name, const std::string& args_json = "{}") {
        Answer answer;
        std::mutex mutex;
        std::condition_variable done;
        Call call{name, json::parse(args_json),
                  [&](Result<ojson> result) {
                      std::lock_guard lock(mutex);
                      answer.result = std::move(result);
                      ++answer.replies;
                      done.notify_all();
                  },
                  [](const std::string&, const ojson&) {}};
        answer.handled = handle_command(app, std::move(call));
        if (answer.handled) {
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return answer.replies > 0; });
        }
        return answer;
    }

    std::string text_of(const Answer& answer) {
        return answer.result ? answer.result->dump() : "error: " + answer.result.error();
    }
};

TEST_F(CommandTest, UnknownNamesAreNotOurs) {
    for (const char* name : {"nope", "getConfig", "GET_CONFIG", "get_config ", ""}) {
        Answer answer = call(name);
        EXPECT_FALSE(answer.handled) << name;
        EXPECT_EQ(answer.replies, 0) << name;
    }
    EXPECT_EQ(not_found_text("getConfig"), "Command getConfig not found");
}

TEST_F(CommandTest, CommandsThatAreNotTasksRunOffTheCallerOneAfterAnotherInCallOrder) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> answered;  // "<call index>:<answer>" in the order of arrival
    int off_caller = 0;
    const auto caller = std::this_thread::get_id();
    std::vector<std::pair<std::string, std::string>> calls = {{"initialize_agent", "{}"}};
    for (int i = 1; i <= 5; ++i)
        calls.push_back({"save_activity", R"({"description":")" + std::to_string(i) + R"(","activityType":"Coding"})"});
    calls.push_back({"get_status", "{}"});
    calls.push_back({"nope", "{}"});
    calls.push_back({"get_activity_log", "{}"});

    int handled = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        Call call{calls[i].first, json::parse(calls[i].second),
                  [&, i](Result<ojson> result) {
                      std::lock_guard lock(mutex);
                      if (std::this_thread::get_id() != caller) ++off_caller;
                      answered.push_back(std::to_string(i) + ":" + (result ? result->dump() : result.error()));
                      done.notify_all();
                  },
                  nullptr};
        if (handle_command(app, std::move(call))) ++handled;
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return static_cast<int>(answered.size()) == handled; });
    ASSERT_EQ(answered.size(), calls.size() - 1);
    EXPECT_EQ(off_caller, handled);
    for (size_t k = 0; k < answered.size(); ++k) {
        const size_t index = k < 7 ? k : k + 1;  // "nope" is not ours and has no answer
        EXPECT_EQ(answered[k].substr(0, answered[k].find(':')), std::to_string(index)) << answered[k];
    }
    EXPECT_EQ(answered[6], R"(6:{"isRunning":false,"reportsSent":5})");
    // Saved in call order: the log lists the newest first.
    const auto log = ojson::parse(answered[7].substr(2));
    ASSERT_EQ(log.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(log[i]["description"], std::to_string(5 - i));
}

TEST_F(CommandTest, AnswersAndArgumentErrors) {
    struct Case {
        const char* name;
        const char* args;
        std::string expected;  // answer JSON, or "error: " + text
    };
    const std::string null_config = R"({"devName":null,"captureInterval":null,"visionModel":null,"gpuLayers":null})";
    const Case cases[] = {
        // Before the first initialize_agent the slot is empty.
        {"get_config", R"({"unused": 1})", null_config},
        {"get_status", "{}", R"({"isRunning":false,"reportsSent":0})"},
        {"get_today_history", "{}", "error: Agent not initialized"},
        {"get_activity_log", "{}", "[]"},
        {"initialize_agent", "{}", "true"},
        {"start_monitoring", "{}", "true"},
        {"stop_monitoring", "{}", "true"},
        {"update_config", R"({"config": {"gpuLayers": 4}})", "true"},
        {"save_activity", R"({"activityType": "Coding"})",
         "error: invalid args `description` for command `save_activity`: command save_activity missing required "
         "key description"},
        {"save_activity", R"({"description": null, "activityType": "Coding"})",
         "error: invalid args `description` for command `save_activity`: invalid type: null, expected a string"},
        {"save_activity", R"({"description": "d"})",
         "error: invalid args `activityType` for command `save_activity`: command save_activity missing required "
         "key activityType"},
        {"save_activity", "{}",
         "error: invalid args `description` for command `save_activity`: command save_activity missing required "
         "key description"},
        {"save_activity", R"({"description": "d", "activityType": "Coding", "jiraTicket": 5})",
         "error: invalid args `jiraTicket` for command `save_activity`: invalid type: integer `5`, expected a string"},
        {"get_activity_log", R"({"limit": -1})",
         "error: invalid args `limit` for command `get_activity_log`: invalid value: integer `-1`, expected u32"},
        {"get_activity_log", R"({"limit": 2.5})",
         "error: invalid args `limit` for command `get_activity_log`: invalid type: floating point `2.5`, expected u32"},
        {"get_activity_log", R"({"limit": "20"})",
         R"(error: invalid args `limit` for command `get_activity_log`: invalid type: string "20", expected u32)"},
        {"get_activity_log", R"({"limit": 4294967296})",
         "error: invalid args `limit` for command `get_activity_log`: invalid value: integer `4294967296`, expected "
         "u32"},
        {"get_activity_log", R"({"limit": null})", "[]"},
        {"get_activity_log", R"({"limit": 4294967295})", "[]"},
        {"update_config", "{}",
         "error: invalid args `config` for command `update_config`: command update_config missing required key config"},
        {"update_config", R"({"config": null})",
         "error: invalid args `config` for command `update_config`: invalid type: null, expected struct AgentConfig"},
        {"update_config", R"({"config": {"gpuLayers": 1.5}})",
         "error: invalid args `config` for command `update_config`: invalid type: floating point `1.5`, expected i32"},
        {"update_config", R"({"config": ["a", 1, "b"]})",
         "error: invalid args `config` for command `update_config`: invalid length 3, expected struct AgentConfig "
         "with 4 elements"},
        // A task decodes its arguments on its worker and still answers exactly once.
        {"capture_context_snapshot", R"({"userTask": 5})",
         "error: invalid args `userTask` for command `capture_context_snapshot`: invalid type: integer `5`, "
         "expected a string"},
        {"capture_context_snapshot", R"({"userTask": "t", "jiraTicket": ["X"]})",
         "error: invalid args `jiraTicket` for command `capture_context_snapshot`: invalid type: sequence, "
         "expected a string"},
        // The refused updates changed nothing.
        {"get_config", "{}", R"({"devName":null,"captureInterval":null,"visionModel":null,"gpuLayers":4})"},
    };
    for (const auto& c : cases) {
        Answer answer = call(c.name, c.args);
        EXPECT_TRUE(answer.handled) << c.name;
        EXPECT_EQ(answer.replies, 1) << c.name;
        EXPECT_EQ(text_of(answer), c.expected) << c.name << " " << c.args;
    }
}

TEST_F(CommandTest, SaveActivityTaskValueForms) {
    call("initialize_agent");
    call("save_activity", R"({"description": "a", "activityType": "Coding"})");
    call("save_activity", R"({"description": "b", "activityType": "Coding", "jiraTicket": null})");
    call("save_activity", R"({"description": "c", "activityType": "Coding", "jiraTicket": ""})");
    Answer saved = call("save_activity", R"({"description": "d", "activityType": "Testing", "jiraTicket": "X-1"})");
    ASSERT_TRUE(saved.result);
    EXPECT_EQ((*saved.result)["activity_type"], "Testing");
    EXPECT_EQ((*saved.result)["synced"], false);
    EXPECT_TRUE((*saved.result)["id"].is_number_integer());
    EXPECT_EQ(rows("SELECT ifnull(jira_ticket_id, 'NULL') FROM reports ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"NULL"}, {"NULL"}, {""}, {"X-1"}}));
    Answer log = call("get_activity_log", R"({"limit": 2})");
    ASSERT_TRUE(log.result);
    EXPECT_EQ(log.result->size(), 2u);
    EXPECT_EQ((*log.result)[0]["description"], "d");
}

TEST(ArgsInt32, RangeAndKinds) {
    struct Case {
        const char* args;
        std::string expected;  // the value, or the argument error
    };
    const Case cases[] = {
        {R"({"durationSeconds": 2147483647})", "2147483647"},
        {R"({"durationSeconds": -2147483648})", "-2147483648"},
        {R"({"durationSeconds": 2147483648})",
         "invalid args `durationSeconds` for command `c`: invalid value: integer `2147483648`, expected i32"},
        {R"({"durationSeconds": -2147483649})",
         "invalid args `durationSeconds` for command `c`: invalid value: integer `-2147483649`, expected i32"},
        {R"({"durationSeconds": 30.0})",
         "invalid args `durationSeconds` for command `c`: invalid type: floating point `30.0`, expected i32"},
        {R"({"durationSeconds": null})",
         "invalid args `durationSeconds` for command `c`: invalid type: null, expected i32"},
        {R"({})", "invalid args `durationSeconds` for command `c`: command c missing required key durationSeconds"},
    };
    for (const auto& c : cases) {
        const json object = json::parse(c.args);
        std::string got;
        try {
            got = std::to_string(Args("c", object).int32("durationSeconds"));
        } catch (const ArgError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.args;
    }
}

}  // namespace
}  // namespace qm::app
