#include "classify/classify.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qm::classify {
namespace {

struct Case {
    const char* name;
    std::string input;
    std::string description;
    std::string category;
};

const Case kCases[] = {
    {"explicit category line is used and dropped", "APP: Terminal\nCATEGORY: Coding", "APP: Terminal", "Coding"},
    {"two-word code review falls to the keyword table",
     "Looking at changes\nCATEGORY: code review", "Looking at changes", "CodeReview"},
    {"bare Code without keywords is General", "Notes app open\nCATEGORY: Code", "Notes app open", "General"},
    {"square brackets are stripped", "CATEGORY: [Testing]", "No analysis available", "Testing"},
    {"full stop is stripped", "Reading\nCATEGORY: Planning.", "Reading", "Planning"},
    {"upper-case name", "Reading\nCATEGORY: CODING", "Reading", "Coding"},
    {"the last category line decides, even without a match",
     "CATEGORY: Design\nSlack is open\nCATEGORY: Unknown", "Slack is open", "Communication"},
    {"the last category line decides with a match", "CATEGORY: Design\nx\nCATEGORY: Idle", "x", "Idle"},
    {"line wrapped in asterisks decides and stays without them", "Work\n**CATEGORY: Meeting**",
     "Work\nCATEGORY: Meeting", "Meeting"},
    {"asterisks after the label leave it to the keywords", "**CATEGORY:** Coding", "CATEGORY: Coding",
     "General"},
    {"asterisks after the label, keyword present", "Zoom call\n**CATEGORY:** Coding",
     "Zoom call\nCATEGORY: Coding", "Meeting"},
    {"one-line answer keeps everything",
     "APP: Terminal WINDOW TITLE: bash CATEGORY: Research more words",
     "APP: Terminal WINDOW TITLE: bash CATEGORY: Research more words", "Research"},
    {"fallback text", "Screen analysis failed. Category: General",
     "Screen analysis failed. Category: General", "General"},
    {"guide holds ide", "Reading a guide", "Reading a guide", "Coding"},
    {"provide holds ide", "They provide help", "They provide help", "Coding"},
    {"mysql is Database when nothing earlier matches", "mysql workbench", "mysql workbench", "Database"},
    {"an earlier row wins over mysql", "mysql in docker", "mysql in docker", "DevOps"},
    {"keyword rows in order", "figma and jira", "figma and jira", "Design"},
    {"keyword inside the template labels", "FILES OR URLS: README.md", "FILES OR URLS: README.md",
     "Documentation"},
    {"code-hosting domain is Browsing", "github.com/acme/repo", "github.com/acme/repo", "Browsing"},
    {"no keyword at all", "Nothing here", "Nothing here", "General"},
    {"empty text", "", "No analysis available", "General"},
    {"only blank lines", "\n  \n\t\r\n", "No analysis available", "General"},
    {"only category lines", "CATEGORY: Idle\ncategory: idle", "No analysis available", "Idle"},
    {"name as prefix of a longer word", "CATEGORY: designing", "No analysis available", "Design"},
    {"name before a slash", "CATEGORY: devops/ci", "No analysis available", "DevOps"},
    {"word shorter than any name", "Plain\nCATEGORY: cod", "Plain", "General"},
    {"nothing after the label", "Editor open\nCATEGORY:", "Editor open", "Coding"},
    {"CodeReview as one word", "CATEGORY: CodeReview", "No analysis available", "CodeReview"},
    {"Unicode punctuation is stripped", "x\ncategory: \xC2\xABLearning\xC2\xBB", "x", "Learning"},
    // clang-format off
    {"a leading letter is not stripped", "x\nCATEGORY: \xC3\xA9" "Coding", "x", "General"},
    {"Kelvin sign lower-cases to k", "DOC\xE2\x84\xAA" "ER running", "DOC\xE2\x84\xAA" "ER running", "DevOps"},
    {"CRLF line ends", "APP: Term\r\nCATEGORY: Sales\r\n", "APP: Term", "Sales"},
    {"Unicode white space trimmed and splits the word",
     "\xC2\xA0\xE3\x80\x80" "APP: X\xE2\x80\x83\nCATEGORY:\xC2\xA0Testing\xE3\x80\x80" "now", "APP: X",
     "Testing"},
    // clang-format on
    {"heading and bold markers", "### Heading\n## **Bold** text", "Heading\nBold text", "General"},
    {"four hashes joined by removing bold", "#**#**#**#Title", "Title", "General"},
    {"lines of markers only are skipped", "**\n## ##\nkept", "kept", "General"},
    {"a lone asterisk stays", "***", "*", "General"},
    {"template labels stay", "APP: Slack\nWINDOW TITLE: general", "APP: Slack\nWINDOW TITLE: general",
     "Communication"},
};

TEST(ParseAnalysis, Table) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto [description, category] = parse_analysis(c.input);
        EXPECT_EQ(description, c.description);
        EXPECT_EQ(category, c.category);
        EXPECT_TRUE(is_activity_category(category));
    }
}

TEST(ParseAnalysis, EveryKeywordGivesItsRow) {
    // clang-format off
    const std::pair<const char*, const char*> keywords[] = {
        {"debugger", "Debugging"}, {"breakpoint", "Debugging"}, {"pull request", "CodeReview"},
        {"reviewing code", "CodeReview"}, {"code review", "CodeReview"}, {"running tests", "Testing"},
        {"test results", "Testing"}, {"test suite", "Testing"}, {"writing code", "Coding"},
        {"editor", "Coding"}, {"visual studio code", "Coding"}, {"vs code", "Coding"}, {"ide", "Coding"},
        {"writing docs", "Documentation"}, {"readme", "Documentation"}, {"figma", "Design"},
        {"sketch", "Design"}, {"design tool", "Design"}, {"jira", "Planning"}, {"trello", "Planning"},
        {"backlog", "Planning"}, {"zoom", "Meeting"}, {"google meet", "Meeting"},
        {"teams meeting", "Meeting"}, {"slack", "Communication"}, {"discord", "Communication"},
        {"email", "Communication"}, {"stackoverflow", "Research"}, {"searching", "Research"},
        {"google search", "Research"}, {"tutorial", "Learning"}, {"course", "Learning"},
        {"learning", "Learning"}, {"docker", "DevOps"}, {"kubernetes", "DevOps"}, {"pipeline", "DevOps"},
        {"ci/cd", "DevOps"}, {"sql", "Database"}, {"database", "Database"}, {"supabase", "Database"},
        {"crm", "Sales"}, {"hubspot", "Sales"}, {"settings", "Admin"}, {"configuration", "Admin"},
        {"browser", "Browsing"}, {"chrome", "Browsing"}, {"firefox", "Browsing"},
        {"linkedin", "Browsing"}, {"github.com", "Browsing"}, {"idle", "Idle"},
        {"no activity", "Idle"}, {"lock screen", "Idle"},
    };
    // clang-format on
    for (const auto& [keyword, category] : keywords) {
        SCOPED_TRACE(keyword);
        std::string upper(keyword);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(classify_category(std::string("x ") + upper + " y"), category);
    }
}

TEST(ParseAnalysis, NeverFailsOnArbitraryBytes) {
    std::string bytes;
    for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 131 + 7) % 256);
    // clang-format off
    bytes += "\nCATEGORY: \xFF" "coding\x80\n";
    // clang-format on
    auto [description, category] = parse_analysis(bytes);
    EXPECT_FALSE(description.empty());
    EXPECT_TRUE(is_activity_category(category));

    const std::string truncated = "APP: x\nCATEGORY: \xE3\x80";
    EXPECT_EQ(parse_analysis(truncated).second, "General");
    EXPECT_EQ(parse_analysis(std::string("a\0b", 3)).first, std::string("a\0b", 3));
}

TEST(ActivityCategories, NamesOrderAndMatchNames) {
    const char* expected[] = {"Coding", "Debugging", "CodeReview", "Testing", "Documentation", "Design",
                              "Planning", "Meeting", "Communication", "Research", "Learning", "DevOps",
                              "Database", "Sales", "Admin", "Browsing", "Idle", "General"};
    ASSERT_EQ(kActivityCategories.size(), 18u);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < kActivityCategories.size(); ++i) {
        const auto& category = kActivityCategories[i];
        EXPECT_EQ(category.name, expected[i]);
        std::string lower(category.name);
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(category.match_name, lower);
        names.insert(category.name);
        for (const auto& other : kActivityCategories)
            if (&other != &category) {
                EXPECT_NE(other.match_name.rfind(category.match_name, 0), 0u);
            }
    }
    EXPECT_EQ(names.size(), 18u);
    EXPECT_TRUE(is_activity_category(kFallbackCategory));
    EXPECT_FALSE(is_activity_category("coding"));
}

}  // namespace
}  // namespace qm::classify
