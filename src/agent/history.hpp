// Reading stored reports back: the activity log and today's history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"

namespace qm::agent {

struct DayHistoryEntry {
    std::string time;  // local "%Y-%m-%d %H:%M:%S"
    std::string description;
    std::string category;
    std::optional<std::string> ticket;
    int32_t duration_seconds = 30;
};

struct CategoryBreakdown {
    std::string category;
    int32_t total_seconds = 0;
    int32_t count = 0;
};

struct TicketBreakdown {
    std::string ticket;
    int32_t total_seconds = 0;
    int32_t count = 0;
};

struct TodayHistory {
    std::vector<DayHistoryEntry> entries;  // latest first
    int32_t total_seconds = 0;
    std::vector<CategoryBreakdown> category_breakdown;
    std::vector<TicketBreakdown> ticket_breakdown;
    std::string date;  // local "%Y-%m-%d"
};

ojson to_json(const DayHistoryEntry& entry);
ojson to_json(const TodayHistory& history);

// At most `limit` (20 when absent) reports, newest first; never an error.
std::vector<ActivityReport> get_activity_log(AgentSlot& slot, std::optional<uint32_t> limit);

// Today's reports in local time with their totals; "Agent not initialized" with an
// empty slot, SQLite's message when the store cannot be read.
Result<TodayHistory> get_today_history(AgentSlot& slot);

}  // namespace qm::agent
