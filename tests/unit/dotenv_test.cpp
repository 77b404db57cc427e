#include "dotenv/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using qm::dotenv::Assignment;

namespace {

qm::dotenv::Lookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

struct LineCase {
    const char* line;
    bool good;
    std::optional<std::string> value;  // of the variable V, when the line assigns it
};

const LineCase kLines[] = {
    // Nothing at all.
    {"", true, std::nullopt},
    {" \t ", true, std::nullopt},
    {"# a comment", true, std::nullopt},
    {"   # indented comment", true, std::nullopt},
    // Plain assignments and blanks around the parts.
    {"V=plain", true, "plain"},
    {"  V = spaced \t", true, "spaced"},
    {"\tV\t=\tx", true, "x"},
    {"export V=exported", true, "exported"},
    {"export   V=x", true, "x"},
    {"V=", true, ""},
    {"V=   ", true, ""},
    {"V=#comment", true, ""},
    {"V= #comment", true, ""},
    {"V=a #note", true, "a"},
    {"V=a\t# note", true, "a"},
    {"V=a#b", true, "a#b"},
    {"V=a b", false, std::nullopt},
    {"V=a \"b\"", false, std::nullopt},
    // Names.
    {"V.x_1=n", true, std::nullopt},
    {"_V=n", true, std::nullopt},
    {"1V=n", false, std::nullopt},
    {"V-x=n", false, std::nullopt},
    {"V", false, std::nullopt},
    {"V : x", false, std::nullopt},
    {"=x", false, std::nullopt},
    {"export=word", true, std::nullopt},
    {"export", false, std::nullopt},
    {"exportV=x", true, std::nullopt},
    {"V\xc3=x", false, std::nullopt},
    // Quotes.
    {"V='single $A \\n'", true, "single $A \\n"},
    {"V='has # hash'  # comment", true, "has # hash"},
    {"V=\"double $A\"", true, "double 1"},
    {"V=\"tab\there\"", true, "tab\there"},
    {"V=\"a b\"", true, "a b"},
    {"V=\"x\"'y'z", true, "xyz"},
    {"V=''", true, ""},
    {"V=\"\"", true, ""},
    {"V='open", false, std::nullopt},
    {"V=\"open", false, std::nullopt},
    {"V=\"a\"b c", false, std::nullopt},
    // Escapes, quoted and unquoted.
    {"V=\"q\\\"q\"", true, "q\"q"},
    {"V=\"s\\'s\"", true, "s's"},
    {"V=\"b\\\\b\"", true, "b\\b"},
    {"V=\"line\\nnext\"", true, "line\nnext"},
    {"V=\"\\$A\"", true, "$A"},
    {"V=\"a\\ b\"", true, "a b"},
    {"V=a\\ b", true, "a b"},
    {"V=\\$A", true, "$A"},
    {"V=x\\n", true, "x\n"},
    {"V=\"\\t\"", false, std::nullopt},
    {"V=\\q", false, std::nullopt},
    {"V=x\\", false, std::nullopt},
    // Substitution: process environment first, unknown names are empty.
    {"V=$A", true, "1"},
    {"V=${A}x", true, "1x"},
    {"V=$Ax", true, ""},
    {"V=$A_x", true, "1_x"},
    {"V=${MISSING}z", true, "z"},
    {"V=$", true, "$"},
    {"V=$-", true, "$-"},
    {"V=${WITH SPACE}", true, "spaced"},
    {"V=${A", false, std::nullopt},
    {"V=\"${A\"", false, std::nullopt},
    {"V=${}", true, ""},
};

TEST(DotenvLine, Table) {
    for (const auto& c : kLines) {
        SCOPED_TRACE(std::string("line: ") + c.line);
        auto result = qm::dotenv::parse(c.line, env_of({{"A", "1"}, {"WITH SPACE", "spaced"}}));
        EXPECT_EQ(!result.bad_line.has_value(), c.good);
        if (c.value) {
            ASSERT_EQ(result.assignments.size(), 1u);
            EXPECT_EQ(result.assignments[0].name, "V");
            EXPECT_EQ(result.assignments[0].value, *c.value);
        } else if (!c.good) {
            EXPECT_TRUE(result.assignments.empty());
        }
    }
}

TEST(DotenvText, StopsAtTheFirstBadLine) {
    auto result = qm::dotenv::parse("A=1\nB=2\nC=a b\nD=4\n", env_of({}));
    EXPECT_EQ(result.bad_line, 3u);
    EXPECT_EQ(result.assignments, (std::vector<Assignment>{{"A", "1"}, {"B", "2"}}));
}

TEST(DotenvText, SubstitutionSeesEnvironmentThenEarlierLines) {
    auto result = qm::dotenv::parse(
        "A=file\nB=${A}-$E\nA=second\nC=$A\r\nD=$LATER\nLATER=x\n", env_of({{"E", "env"}}));
    ASSERT_FALSE(result.bad_line);
    ASSERT_EQ(result.assignments.size(), 6u);
    EXPECT_EQ(result.assignments[1].value, "file-env");
    EXPECT_EQ(result.assignments[3].value, "file");  // the first assignment of A counts
    EXPECT_EQ(result.assignments[4].value, "");      // later lines are not seen

    auto shadowed = qm::dotenv::parse("A=file\nB=$A\n", env_of({{"A", "env"}}));
    EXPECT_EQ(shadowed.assignments[1].value, "env");
}

// A fresh folder tree in the temp folder, removed afterwards, and the variables
// touched by a test removed from the process environment.
class DotenvFiles : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("qm-dotenv-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "a" / "b" / "c");
        for (const char* var : kVars) ::unsetenv(var);
    }
    void TearDown() override {
        fs::remove_all(root_);
        for (const char* var : kVars) ::unsetenv(var);
    }
    void write(const fs::path& rel, const std::string& text) {
        std::ofstream(root_ / rel, std::ios::binary) << text;
    }
    static std::optional<std::string> get(const char* var) {
        const char* value = std::getenv(var);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    static constexpr const char* kVars[] = {"QMT_A", "QMT_B", "QMT_C", "QMT_D", "QMT_E"};
    fs::path root_;
};

TEST_F(DotenvFiles, FindsTheFileInAFolderAbove) {
    write("a/.env.local", "QMT_A=parent\n");
    EXPECT_EQ(qm::dotenv::find_upward(root_ / "a" / "b" / "c", ".env.local"), root_ / "a" / ".env.local");
    qm::dotenv::load_from(root_ / "a" / "b" / "c", ".env.local");
    EXPECT_EQ(get("QMT_A"), "parent");
}

TEST_F(DotenvFiles, NearestFileWinsAndFoldersAreSkipped) {
    write("a/.env.local", "QMT_A=far\n");
    fs::create_directories(root_ / "a" / "b" / ".env.local");  // a folder, not a file
    write("a/b/c/.env.local", "QMT_A=near\n");
    EXPECT_EQ(qm::dotenv::find_upward(root_ / "a" / "b", ".env.local"), root_ / "a" / ".env.local");
    EXPECT_EQ(qm::dotenv::find_upward(root_ / "a" / "b" / "c", ".env.local"),
              root_ / "a" / "b" / "c" / ".env.local");
}

TEST_F(DotenvFiles, RelativeNameIsJoinedToEachFolder) {
    // "../../.env.local" from a/b/c names root/a/.env.local first.
    write("a/.env.local", "QMT_A=up\n");
    auto found = qm::dotenv::find_upward(root_ / "a" / "b" / "c", "../../.env.local");
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::equivalent(*found, root_ / "a" / ".env.local"));
}

TEST_F(DotenvFiles, NoFileAnywhereIsSilent) {
    EXPECT_FALSE(qm::dotenv::find_upward(root_ / "a" / "b" / "c", "qm-surely-absent.env"));
    qm::dotenv::load_from(root_ / "a" / "b" / "c", "qm-surely-absent.env");
}

TEST_F(DotenvFiles, PrecedenceEnvironmentThenFirstFileThenFirstLine) {
    ::setenv("QMT_A", "", 1);  // present though empty: keeps its value
    write("a/b/c/.env.local", "QMT_A=file1\nQMT_B=1\nQMT_B=again\nQMT_C=first\n");
    write("a/.env.local", "QMT_C=second\nQMT_D=${QMT_B}x\nQMT_E=a b\nQMT_A=never\n");
    const fs::path start = root_ / "a" / "b" / "c";
    qm::dotenv::load_from(start, ".env.local");
    qm::dotenv::load_from(start, "../../.env.local");
    EXPECT_EQ(get("QMT_A"), "");
    EXPECT_EQ(get("QMT_B"), "1");
    EXPECT_EQ(get("QMT_C"), "first");
    EXPECT_EQ(get("QMT_D"), "1x");          // the second file sees what the first set
    EXPECT_EQ(get("QMT_E"), std::nullopt);  // a bad line and everything after it
}

TEST_F(DotenvFiles, BadThirdLineKeepsTheFirstTwo) {
    write(".env.local", "QMT_A=1\nexport QMT_B=2\nQMT_C='open\nQMT_D=4\n");
    qm::dotenv::load_from(root_, ".env.local");
    EXPECT_EQ(get("QMT_A"), "1");
    EXPECT_EQ(get("QMT_B"), "2");
    EXPECT_EQ(get("QMT_C"), std::nullopt);
    EXPECT_EQ(get("QMT_D"), std::nullopt);
}

TEST_F(DotenvFiles, UnreadableFolderEndsTheSearch) {
    write("a/.env.local", "QMT_A=1\n");
    fs::permissions(root_ / "a" / "b", fs::perms::none);
    // Root reads every folder; so may a user whom a namespace gives root's powers over its files.
    std::error_code unreadable;
    fs::directory_iterator(root_ / "a" / "b", unreadable);
    if (!unreadable) {
        fs::permissions(root_ / "a" / "b", fs::perms::owner_all);
        GTEST_SKIP() << "this user reads every folder (root)";
    }
    EXPECT_FALSE(qm::dotenv::find_upward(root_ / "a" / "b" / "c", ".env.local"));
    fs::permissions(root_ / "a" / "b", fs::perms::owner_all);
}

}  // namespace
