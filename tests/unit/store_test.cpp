// The local store: its path, its owner-only modes, and the SQLite layer under it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "store/db.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace qm::store {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;

mode_t mode_of(const fs::path& path) {
    struct stat st = {};
    if (lstat(path.c_str(), &st) != 0) return 01000000;  // no such file
    return st.st_mode & 07777;
}

// Modes must not depend on a friendly mask.
class ZeroMask {
public:
    ZeroMask() : old_(umask(0)) {}
    ~ZeroMask() { umask(old_); }

private:
    mode_t old_;
};

TEST(StorePath, FollowsXdgDataHome) {
    ScopedEnv home("HOME", "/home/someone");
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(store_path(), "/data/xdg/Quillmark/dev-agent.db");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "relative/not/used");
        EXPECT_EQ(store_path(), "/home/someone/.local/share/Quillmark/dev-agent.db");
    }
}

TEST(StoreModes, ANewStoreIsTheOwnersOnly) {
    TempDir home;
    ScopedEnv data_home("XDG_DATA_HOME", home.str());
    ZeroMask mask;
    auto conn = get_db_conn();
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(conn->exec("CREATE TABLE t (x)"));
    EXPECT_EQ(mode_of(home.path() / "Quillmark"), 0700u);
    EXPECT_EQ(mode_of(home.path() / "Quillmark" / "dev-agent.db"), 0600u);
}

TEST(StoreModes, OpeningTakesGroupAndOtherBitsAwayAndAddsNone) {
    struct Case {
        mode_t folder, file;
        mode_t folder_after, file_after;
    } cases[] = {
        {0700, 0600, 0700, 0600},
        {0755, 0644, 0700, 0600},
        {0777, 0666, 0700, 0600},
        {0750, 0640, 0700, 0600},
        {0705, 0604, 0700, 0600},
        {0555, 0444, 0500, 0400},  // read-only stays read-only
        {0500, 0400, 0500, 0400},
        {0711, 0611, 0700, 0600},
        {01777, 0664, 01700, 0600},  // other bits than permissions stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::oct << c.folder << " " << c.file);
        TempDir home;
        const fs::path folder = home.path() / "Quillmark";
        const fs::path file = folder / "dev-agent.db";
        qm::testing::write_file(file, "");
        ASSERT_EQ(chmod(file.c_str(), c.file), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);

        auto conn = open_store(file.string());
        EXPECT_EQ(mode_of(folder), c.folder_after);
        EXPECT_EQ(mode_of(file), c.file_after);

        // get_db_conn's folder step keeps to the same rule.
        ASSERT_EQ(chmod(folder.c_str(), c.folder), 0);
        create_store_folder(file.string());
        EXPECT_EQ(mode_of(folder), c.folder_after);
        chmod(folder.c_str(), 0700);
    }
}

TEST(StoreModes, ALinkInPlaceOfTheStoreIsNotChanged) {
    TempDir home;
    const fs::path folder = home.path() / "Quillmark";
    const fs::path target = home.path() / "elsewhere.db";
    qm::testing::write_file(target, "");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    fs::create_directories(folder);
    fs::create_symlink(target, folder / "dev-agent.db");
    (void)open_store((folder / "dev-agent.db").string());
    EXPECT_EQ(mode_of(target), 0644u);
}

// ---------------------------------------------------------------- the schema

// The store's tables and the columns of reports, as one text.
std::string schema_of(db::Connection& conn) {
    auto stmt = conn.prepare(
        "SELECT m.name || ':' || group_concat(p.name) FROM sqlite_master m, pragma_table_info(m.name) p "
        "WHERE m.type = 'table' GROUP BY m.name ORDER BY m.name");
    if (!stmt) return stmt.error();
    std::string out;
    while (stmt->step() == db::Step::Row) out += stmt->text(0).value_or("?") + " ";
    return out;
}

const std::string kSchema =
    "config:key,value reports:id,description,activity_type,synced,created_at,jira_ticket_id,duration_seconds ";

TEST(StoreSchema, TheFirstOpenOfAStoreFindsItsTables) {
    struct Case {
        const char* name;
        bool empty_file_there;  // left by an older program that made no tables
        Result<db::Connection> (*open)(const std::string& path);
    } cases[] = {
        {"open_store on a fresh home", false, [](const std::string& path) { return open_store(path); }},
        {"get_db_conn on a fresh home", false, [](const std::string&) { return get_db_conn(); }},
        {"open_store on an empty store", true, [](const std::string& path) { return open_store(path); }},
        {"get_db_conn on an empty store", true, [](const std::string&) { return get_db_conn(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ScopedEnv data_home("XDG_DATA_HOME", home.str());
        const std::string path = store_path();
        if (c.empty_file_there) qm::testing::write_file(path, "");
        create_store_folder(path);
        auto conn = c.open(path);
        ASSERT_TRUE(conn) << conn.error();
        EXPECT_EQ(schema_of(*conn), kSchema);
    }
}

TEST(StoreSchema, LaterOpensOfTheSameStoreRunNoSchemaStatement) {
    TempDir home;
    const std::string path = (home.path() / "Quillmark" / "dev-agent.db").string();
    create_store_folder(path);
    // The schema of a store after one more open.
    auto schema_at_open = [&] {
        auto conn = open_store(path);
        return conn ? schema_of(*conn) : conn.error();
    };
    EXPECT_EQ(schema_at_open(), kSchema);
    // A table gone missing stays missing, for its statements to report.
    ASSERT_TRUE(open_store(path)->exec("DROP TABLE reports"));
    EXPECT_EQ(schema_at_open(), "config:key,value ");
    // The agent's construction applies it every time.
    ensure_schema(path);
    EXPECT_EQ(schema_at_open(), kSchema);

    // A new store in the old one's place is another store: its first open makes it ready.
    // (Moved aside, the old file keeps its inode, which the new one cannot take.)
    std::filesystem::rename(path, path + ".old");
    EXPECT_EQ(schema_at_open(), kSchema);
}

// ---------------------------------------------------------------- the SQLite layer

class DbTest : public ::testing::Test {
protected:
    TempDir dir;
    db::Connection conn = open();

    db::Connection open() {
        auto c = db::Connection::open((dir.path() / "t.db").string(), kOpenFlags, kBusyTimeoutMs);
        if (!c) throw std::runtime_error(c.error());
        if (!c->exec("CREATE TABLE t (a, b)")) throw std::runtime_error("create");
        return std::move(*c);
    }

    int64_t count() {
        auto stmt = conn.prepare("SELECT COUNT(*) FROM t");
        if (!stmt || stmt->step() != db::Step::Row) return -1;
        return stmt->integer(0).value_or(-1);
    }
};

TEST_F(DbTest, BoundValuesComeBackTyped) {
    auto insert = conn.prepare("INSERT INTO t (a, b) VALUES (?, ?)");
    ASSERT_TRUE(insert) << insert.error();
    EXPECT_EQ(insert->bind(1, std::string_view("text")).bind(2, int64_t{-7}).step(), db::Step::Done);
    insert->reset();
    EXPECT_EQ(insert->bind(1, std::optional<std::string>()).bind(2, std::string_view()).step(), db::Step::Done);

    auto select = conn.prepare("SELECT a, b FROM t ORDER BY rowid");
    ASSERT_TRUE(select);
    ASSERT_EQ(select->step(), db::Step::Row);
    EXPECT_EQ(select->text(0), "text");
    EXPECT_EQ(select->integer(1), -7);
    EXPECT_EQ(select->text(1), std::nullopt);
    ASSERT_EQ(select->step(), db::Step::Row);
    EXPECT_TRUE(select->is_null(0));
    EXPECT_EQ(select->text(1), "");  // an empty text is a text, not NULL
    EXPECT_EQ(select->step(), db::Step::Done);
}

TEST_F(DbTest, AFailedBindKeepsTheStatementFromRunning) {
    struct Case {
        const char* name;
        int index;
        const char* message;
    } cases[] = {
        {"index past the last parameter", 3, "column index out of range"},
        {"index zero", 0, "column index out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto insert = conn.prepare("INSERT INTO t (a, b) VALUES (?, ?)");
        ASSERT_TRUE(insert);
        insert->bind(1, int64_t{1}).bind(c.index, std::string_view("x")).bind(2, int64_t{2});
        EXPECT_EQ(insert->step(), db::Step::Error);
        EXPECT_EQ(conn.error_message(), c.message);
        EXPECT_EQ(count(), 0);

        // A reset starts afresh.
        insert->reset();
        EXPECT_EQ(insert->bind(1, int64_t{1}).bind(2, int64_t{2}).step(), db::Step::Done);
        EXPECT_EQ(count(), 1);
        ASSERT_TRUE(conn.exec("DELETE FROM t"));
    }
}

TEST_F(DbTest, ErrorsAreSqlitesOwnText) {
    auto bad = conn.prepare("SELEC 1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
    auto exec = conn.exec("INSERT INTO missing VALUES (1)");
    ASSERT_FALSE(exec);
    EXPECT_EQ(exec.error(), "no such table: missing");
    auto none = db::Connection::open((dir.path() / "no" / "such" / "t.db").string(), kOpenFlags, kBusyTimeoutMs);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "unable to open database file");
}

// ---------------------------------------------------------------- transactions

class TransactionTest : public DbTest {
protected:
    db::Connection other(int busy_timeout_ms = kBusyTimeoutMs) {
        auto c = db::Connection::open((dir.path() / "t.db").string(), kOpenFlags, busy_timeout_ms);
        if (!c) throw std::runtime_error(c.error());
        return std::move(*c);
    }

    // The row count another connection sees: only what was committed.
    int64_t committed_count() {
        auto c = other();
        auto stmt = c.prepare("SELECT COUNT(*) FROM t");
        if (!stmt || stmt->step() != db::Step::Row) return -1;
        return stmt->integer(0).value_or(-1);
    }
};

TEST_F(TransactionTest, WritesWithoutACommitAreRolledBackWhenTheGuardGoes) {
    struct Case {
        const char* name;
        db::Transaction::Mode mode;
        bool throws;
    } cases[] = {
        {"deferred, left by the end of the scope", db::Transaction::Mode::Deferred, false},
        {"immediate, left by the end of the scope", db::Transaction::Mode::Immediate, false},
        {"immediate, left by an exception", db::Transaction::Mode::Immediate, true},
        {"exclusive, left by an exception", db::Transaction::Mode::Exclusive, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            db::Transaction transaction(conn, c.mode);
            ASSERT_TRUE(transaction.begun()) << transaction.begun().error();
            ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1, 2)"));
            EXPECT_EQ(count(), 1);  // visible inside the transaction
            if (c.throws) throw std::runtime_error("left early");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(count(), 0);
        EXPECT_EQ(committed_count(), 0);
        // The connection is out of the transaction: a new one begins.
        db::Transaction next(conn);
        EXPECT_TRUE(next.begun());
    }
}

TEST_F(TransactionTest, ACommitMakesTheWritesDurable) {
    {
        db::Transaction transaction(conn, db::Transaction::Mode::Immediate);
        ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1, 2)"));
        ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (3, 4)"));
        EXPECT_EQ(committed_count(), 0);
        ASSERT_TRUE(transaction.commit());
    }
    EXPECT_EQ(committed_count(), 2);
    EXPECT_EQ(count(), 2);
}

TEST_F(TransactionTest, AFailedBeginIsReportedAndRollsBackNothing) {
    // Another connection holds the write lock: BEGIN IMMEDIATE cannot take it.
    {
        auto holder = other();
        ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
        auto busy = other(0);
        db::Transaction transaction(busy, db::Transaction::Mode::Immediate);
        ASSERT_FALSE(transaction.begun());
        EXPECT_EQ(transaction.begun().error(), "database is locked");
        auto commit = transaction.commit();
        ASSERT_FALSE(commit);
        EXPECT_EQ(commit.error(), "database is locked");
        ASSERT_TRUE(holder.exec("COMMIT"));
    }

    // A transaction already open on the connection is not the guard's to end.
    ASSERT_TRUE(conn.exec("BEGIN"));
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1, 2)"));
    {
        db::Transaction nested(conn, db::Transaction::Mode::Immediate);
        ASSERT_FALSE(nested.begun());
        EXPECT_EQ(nested.begun().error(), "cannot start a transaction within a transaction");
    }
    ASSERT_TRUE(conn.exec("COMMIT"));
    EXPECT_EQ(committed_count(), 1);
}

TEST_F(TransactionTest, AFailedCommitLeavesTheRollbackToTheGuard) {
    // A deferred foreign key checked at COMMIT makes the commit fail with the
    // transaction still open.
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = ON"));
    ASSERT_TRUE(conn.exec("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE(conn.exec("CREATE TABLE child (p REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)"));
    {
        db::Transaction transaction(conn, db::Transaction::Mode::Immediate);
        ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1, 2)"));
        ASSERT_TRUE(conn.exec("INSERT INTO child VALUES (7)"));
        auto commit = transaction.commit();
        ASSERT_FALSE(commit);
        EXPECT_EQ(commit.error(), "FOREIGN KEY constraint failed");
    }
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(committed_count(), 0);
}

}  // namespace
}  // namespace qm::store
