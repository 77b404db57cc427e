// The activity classifier: turns the vision model's answer into the stored activity
// category and a cleaned description. Also the one list of activity categories.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace qm::classify {

struct ActivityCategory {
    std::string_view name;        // stored in reports.activity_type and shown by the page
    std::string_view match_name;  // lower-case form, recognised after "category:"
};

// The 18 categories, in the order the vision prompt lists them.
inline constexpr std::array<ActivityCategory, 18> kActivityCategories = {{
    {"Coding", "coding"},
    {"Debugging", "debugging"},
    {"CodeReview", "codereview"},
    {"Testing", "testing"},
    {"Documentation", "documentation"},
    {"Design", "design"},
    {"Planning", "planning"},
    {"Meeting", "meeting"},
    {"Communication", "communication"},
    {"Research", "research"},
    {"Learning", "learning"},
    {"DevOps", "devops"},
    {"Database", "database"},
    {"Sales", "sales"},
    {"Admin", "admin"},
    {"Browsing", "browsing"},
    {"Idle", "idle"},
    {"General", "general"},
}};

// The category when neither the model nor a keyword names one.
inline constexpr std::string_view kFallbackCategory = "General";

// The description when the answer leaves no line to keep.
inline constexpr std::string_view kNoAnalysis = "No analysis available";

bool is_activity_category(std::string_view name);

// The description and the category of an answer, in that order. Pure; cannot fail.
std::pair<std::string, std::string> parse_analysis(std::string_view text);

// The two halves, exposed for tests.
std::string classify_category(std::string_view text);
std::string clean_description(std::string_view text);

}  // namespace qm::classify
