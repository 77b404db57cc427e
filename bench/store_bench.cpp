// Today's history on a store holding a million reports, spread over eight years or
// one a minute with a full day today, and the cost of saving one report.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include "agent/agent.hpp"
#include "agent/history.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;

constexpr int kReports = 1'000'000;

struct Store {
    testing::TempDir home;
    testing::ScopedEnv data_home{"XDG_DATA_HOME", home.str()};
    agent::AgentSlot slot;

    // The i-th oldest report was saved at moment(i).
    explicit Store(const std::function<std::time_t(int)>& moment) {
        agent::initialize_agent(slot);
        auto conn = store::open_store(slot.agent->db_path);
        conn->exec("BEGIN");
        auto insert = conn->prepare(
            "INSERT INTO reports (description, activity_type, synced, created_at, jira_ticket_id, duration_seconds) "
            "VALUES (?, ?, 1, ?, ?, 30)");
        const char* categories[] = {"Coding", "Debugging", "Meeting", "Research", "Testing"};
        for (int i = 0; i < kReports; ++i) {
            const std::time_t saved = moment(i);
            std::tm utc{};
            gmtime_r(&saved, &utc);
            char created[32];
            std::strftime(created, sizeof created, "%Y-%m-%d %H:%M:%S", &utc);
            insert->bind(1, std::string_view("Edited src/store.cpp in the editor, running the unit tests"))
                .bind(2, std::string_view(categories[i % 5]))
                .bind(3, std::string_view(created))
                .bind(4, std::string_view(i % 3 ? "PROJ-12" : "General"));
            insert->step();
            insert->reset();
        }
        conn->exec("COMMIT");
    }
};

// Built at first use, shared by the benchmarks, removed at exit.
std::unique_ptr<Store> spread, full_day;

// About 342 reports a day, the newest at the current second.
Store& spread_store() {
    if (!spread) {
        const std::time_t now = std::time(nullptr);
        const std::time_t span = 8L * 365 * 24 * 3600;
        spread = std::make_unique<Store>([&](int i) {
            return now - span + static_cast<std::time_t>(static_cast<double>(span) * i / kReports);
        });
    }
    return *spread;
}

// One report a minute, the newest at the last minute of today: today holds a full
// day of monitoring (1,440 reports, more or fewer on a day the clocks change).
Store& full_day_store() {
    if (!full_day) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        local.tm_mday += 1;
        local.tm_hour = local.tm_min = local.tm_sec = 0;
        local.tm_isdst = -1;
        const std::time_t last = mktime(&local) - 60;
        full_day = std::make_unique<Store>([&](int i) { return last - 60L * (kReports - 1 - i); });
    }
    return *full_day;
}

void today_history(benchmark::State& state, Store& store) {
    size_t entries = 0;
    for (auto _ : state) {
        auto history = agent::get_today_history(store.slot);
        if (!history) state.SkipWithError(history.error().c_str());
        entries = history->entries.size();
        benchmark::DoNotOptimize(history);
    }
    state.counters["entries_today"] = static_cast<double>(entries);
}

void BM_TodayHistory(benchmark::State& state) { today_history(state, spread_store()); }
BENCHMARK(BM_TodayHistory)->Unit(benchmark::kMillisecond);

void BM_TodayHistoryFullDay(benchmark::State& state) { today_history(state, full_day_store()); }
BENCHMARK(BM_TodayHistoryFullDay)->Unit(benchmark::kMillisecond);

void BM_SaveActivity(benchmark::State& state) {
    Store& store = spread_store();
    for (auto _ : state) {
        auto report = agent::save_activity(store.slot, "Reviewing a pull request in the browser", "CodeReview",
                                           std::string("PROJ-12"));
        if (!report) state.SkipWithError(report.error().c_str());
    }
}
BENCHMARK(BM_SaveActivity)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Each store is a few hundred megabytes in the temporary folder.
    full_day.reset();
    spread.reset();
    return 0;
}
