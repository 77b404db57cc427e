// A fresh local store in a temporary XDG data home for each test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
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
    // The statement is SQLite's own: the store's wrapper has no use for a column count.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        auto conn = connect();
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(conn.raw(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            throw std::runtime_error(conn.error_message());
        }
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
                switch (sqlite3_column_type(stmt.get(), i)) {
                    case SQLITE_INTEGER: row.push_back(std::to_string(sqlite3_column_int64(stmt.get(), i))); break;
                    case SQLITE_TEXT:
                        row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i)),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt.get(), i)));
                        break;
                    default: row.push_back("NULL");
                }
            }
            out.push_back(row);
        }
        return out;
    }
};

}  // namespace qm::testing
