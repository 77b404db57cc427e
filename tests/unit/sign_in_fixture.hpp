// A fresh local store, the fake outside services with the agent pointed at them,
// and a way to call the page's commands.
#pragma once

#include <memory>
#include <vector>

#include "agent/agent.hpp"
#include "app/app.hpp"
#include "fakes/fake_services.hpp"
#include "command_answer.hpp"
#include "store_fixture.hpp"

namespace qm::testing {

class SignInTest : public StoreTest {
protected:
    fakes::FakeServices fakes;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    app::App app;

    void SetUp() override {
        start_services();
        store::create_store_folder(db_path());
        store::ensure_schema(db_path());
    }

    // The fakes started and the environment pointed at them; the store untouched.
    void start_services() {
        fakes.seed_defaults();
        fakes.start();
        for (const auto& [name, value] : fakes.environment())
            env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
        env.push_back(std::make_unique<ScopedEnv>("VITE_JIRA_CLIENT_ID", "jira-client"));
        env.push_back(std::make_unique<ScopedEnv>("VITE_JIRA_CLIENT_SECRET", std::nullopt));
        env.push_back(std::make_unique<ScopedEnv>("VITE_LINEAR_CLIENT_ID", "linear-client"));
        env.push_back(std::make_unique<ScopedEnv>("VITE_LINEAR_CLIENT_SECRET", std::nullopt));
    }

    // The command's answer as the page sees it (see command_answer).
    std::string call(const std::string& name, const std::string& args_json = "{}") {
        return qm::testing::command_answer(app, name, args_json);
    }

    std::optional<std::string> config_value(const std::string& key) {
        auto found = rows("SELECT value FROM config WHERE key = '" + key + "'");
        if (found.empty()) return std::nullopt;
        return found[0][0];
    }
};

}  // namespace qm::testing
