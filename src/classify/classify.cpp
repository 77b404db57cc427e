#include "classify/classify.hpp"

#include <glib.h>

#include <initializer_list>

#include "core/unicode.hpp"

namespace qm::classify {
namespace {

struct KeywordRow {
    std::string_view category;
    std::initializer_list<std::string_view> keywords;
};

// Tested row by row; a keyword counts anywhere in the lower-cased text, also inside a
// longer word ("guide" holds "ide").
const KeywordRow kKeywordTable[] = {
    {"Debugging", {"debugger", "breakpoint"}},
    {"CodeReview", {"pull request", "reviewing code", "code review"}},
    {"Testing", {"running tests", "test results", "test suite"}},
    {"Coding", {"writing code", "editor", "visual studio code", "vs code", "ide"}},
    {"Documentation", {"writing docs", "readme"}},
    {"Design", {"figma", "sketch", "design tool"}},
    {"Planning", {"jira", "trello", "backlog"}},
    {"Meeting", {"zoom", "google meet", "teams meeting"}},
    {"Communication", {"slack", "discord", "email"}},
    {"Research", {"stackoverflow", "searching", "google search"}},
    {"Learning", {"tutorial", "course", "learning"}},
    {"DevOps", {"docker", "kubernetes", "pipeline", "ci/cd"}},
    {"Database", {"sql", "database", "supabase"}},
    {"Sales", {"crm", "hubspot"}},
    {"Admin", {"settings", "configuration"}},
    {"Browsing", {"browser", "chrome", "firefox", "linkedin", "github.com"}},
    {"Idle", {"idle", "no activity", "lock screen"}},
};

constexpr std::string_view kCategoryLabel = "category:";
constexpr std::string_view kCategoryLinePrefix = "CATEGORY:";
// Removed in this order; "####" only matters where removing "**" joined two "##".
constexpr std::string_view kMarkers[] = {"###", "##", "**", "####"};

// Unicode alphabetic or numeric, from the general category that GLib knows:
// letters, numbers, spacing marks (nearly all of which are alphabetic) and the
// circled and squared Latin letters, which are symbols with the alphabetic property.
bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if ((c >= 0x24B6 && c <= 0x24E9) || (c >= 0x1F130 && c <= 0x1F149) ||
        (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189))
        return true;
    switch (g_unichar_type(static_cast<gunichar>(c))) {
        case G_UNICODE_UPPERCASE_LETTER:
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER:
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_OTHER_NUMBER:
        case G_UNICODE_SPACING_MARK:
            return true;
        default:
            return false;
    }
}

// The first word after the last "category:", when it names a category.
std::string_view explicit_category(std::string_view lower) {
    const std::size_t label = lower.rfind(kCategoryLabel);
    if (label == std::string_view::npos) return {};
    const auto words = unicode::split_whitespace(lower.substr(label + kCategoryLabel.size()));
    if (words.empty()) return {};
    const std::string_view word = unicode::trim_to(words.front(), is_alphanumeric);
    for (const auto& category : kActivityCategories)
        if (word.substr(0, category.match_name.size()) == category.match_name &&
            word.size() >= category.match_name.size())
            return category.name;
    return {};
}

std::string_view keyword_category(std::string_view lower) {
    for (const auto& row : kKeywordTable)
        for (std::string_view keyword : row.keywords)
            if (lower.find(keyword) != std::string_view::npos) return row.category;
    return {};
}

void remove_all(std::string& text, std::string_view marker) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(marker, pos)) != std::string::npos; pos = hit + marker.size())
        out.append(text, pos, hit - pos);
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

}  // namespace

bool is_activity_category(std::string_view name) {
    for (const auto& category : kActivityCategories)
        if (category.name == name) return true;
    return false;
}

std::string classify_category(std::string_view text) {
    const std::string lower = unicode::lower_for_matching(text);
    std::string_view category = explicit_category(lower);
    if (category.empty()) category = keyword_category(lower);
    if (category.empty()) category = kFallbackCategory;
    return std::string(category);
}

std::string clean_description(std::string_view text) {
    std::string description;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // A carriage return before the line feed is white space and goes with the trim.
        const std::string_view raw = unicode::trim(text.substr(start, end - start));
        start = end + 1;
        if (raw.empty()) continue;
        if (unicode::upper_for_matching(raw).rfind(kCategoryLinePrefix, 0) == 0) continue;

        std::string line(raw);
        for (std::string_view marker : kMarkers) remove_all(line, marker);
        const std::string_view kept = unicode::trim(line);
        if (kept.empty()) continue;

        if (!description.empty()) description += '\n';
        description.append(kept);
    }
    return description.empty() ? std::string(kNoAnalysis) : description;
}

std::pair<std::string, std::string> parse_analysis(std::string_view text) {
    return {clean_description(text), classify_category(text)};
}

}  // namespace qm::classify
