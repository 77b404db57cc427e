// Today's history on a store holding a million reports (about eight years of full
// days), and the cost of saving one report.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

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

    Store() {
        agent::initialize_agent(slot);
        auto conn = store::open_store(slot.agent->db_path);
        conn->exec("BEGIN");
        auto insert = conn->prepare(
            "INSERT INTO reports (description, activity_type, synced, created_at, jira_ticket_id, duration_seconds) "
            "VALUES (?, ?, 1, ?, ?, 30)");
        const char* categories[] = {"Coding", "Debugging", "Meeting", "Research", "Testing"};
        // Spread the reports evenly up to now, newest at the current second.
        const std::time_t now = std::time(nullptr);
        const std::time_t span = 8L * 365 * 24 * 3600;
        for (int i = 0; i < kReports; ++i) {
            std::time_t moment = now - span + static_cast<std::time_t>(static_cast<double>(span) * i / kReports);
            std::tm utc{};
            gmtime_r(&moment, &utc);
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

Store& shared_store() {
    static Store* store = new Store();  // built once for all benchmarks
    return *store;
}

void BM_TodayHistory(benchmark::State& state) {
    Store& store = shared_store();
    size_t entries = 0;
    for (auto _ : state) {
        auto history = agent::get_today_history(store.slot);
        if (!history) state.SkipWithError(history.error().c_str());
        entries = history->entries.size();
        benchmark::DoNotOptimize(history);
    }
    state.counters["entries_today"] = static_cast<double>(entries);
}
BENCHMARK(BM_TodayHistory)->Unit(benchmark::kMillisecond);

void BM_SaveActivity(benchmark::State& state) {
    Store& store = shared_store();
    for (auto _ : state) {
        auto report = agent::save_activity(store.slot, "Reviewing a pull request in the browser", "CodeReview",
                                           std::string("PROJ-12"));
        if (!report) state.SkipWithError(report.error().c_str());
    }
}
BENCHMARK(BM_SaveActivity)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
