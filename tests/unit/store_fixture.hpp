// A fresh local store in a temporary XDG data home for each test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace qm::testing {

class StoreTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv data_home{"XDG_DATA_HOME", home.str()};
    agent::AgentSlot slot;

    std::string db_path() const { return (home.path() / "Quillmark" / "dev-agent.db").string(); }

    db::Connection connect() {
        auto conn = store::open_store(db_path());
        if (!conn) throw std::runtime_error(conn.error());
        return std::move(*conn);
    }

    void exec(const std::string& sql) {
        auto conn = connect();
        auto done = conn.exec(sql);
        if (!done) throw std::runtime_error(done.error() + " in " + sql);
    }

    // Every row of a query, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        auto conn = connect();
        auto stmt = conn.prepare(sql);
        if (!stmt) throw std::runtime_error(stmt.error());
        std::vector<std::vector<std::string>> out;
        while (stmt->step() == db::Step::Row) {
            std::vector<std::string> row;
            for (int i = 0; i < stmt->column_count(); ++i) {
                if (auto n = stmt->integer(i)) row.push_back(std::to_string(*n));
                else row.push_back(stmt->text(i).value_or("NULL"));
            }
            out.push_back(row);
        }
        return out;
    }
};

}  // namespace qm::testing
