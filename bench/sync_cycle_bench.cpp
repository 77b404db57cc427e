// One sync cycle of 50 reports against the fake team backend and a fake model server
// that answer at once (goal: well under 50 ms), and draining N waiting reports, which
// should grow linearly with the number of batches (N / 50).
//
// The cycle's own log lines are sent to /dev/null; the results go to standard error.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "agent/agent.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/fake_services.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"
#include "backend/session.hpp"
#include "sync/sync.hpp"

namespace {

using qm::testing::ScopedEnv;

struct World {
    qm::testing::TempDir home;
    ScopedEnv data_home{"XDG_DATA_HOME", home.str()};
    qm::fakes::FakeServices services;
    qm::fakes::FakeModelServer model;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::string db_path;

    World() {
        services.seed_defaults();
        services.start();
        for (const auto& [name, value] : services.environment())
            env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
        env.push_back(std::make_unique<ScopedEnv>("QUILLMARK_LLM_URL", model.base_url()));
        model.set_default_reply(qm::fakes::ModelReply::content("Wrote the parser."));
        db_path = qm::agent::QuillmarkAgent::create().db_path;
        auto tokens = services.state().issue_tokens(qm::fakes::Peer::Backend, "u-1");
        (void)qm::backend::save_user_session("u-1", std::nullopt, tokens.access_token, tokens.refresh_token,
                                             "ada@example.com");
    }

    void add_reports(int count) {
        auto conn = qm::store::open_store(db_path);
        (void)conn->exec("BEGIN");
        auto stmt = conn->prepare(
            "INSERT INTO reports (description, activity_type, jira_ticket_id, duration_seconds) VALUES (?, ?, ?, 30)");
        for (int i = 0; i < count; ++i) {
            stmt->reset();
            stmt->bind(1, std::string_view("Edited parser.cpp in the editor, step " + std::to_string(i)))
                .bind(2, std::string_view(i % 3 ? "Coding" : "Testing"))
                .bind(3, std::string_view(i % 2 ? "PROJ-1" : "PROJ-2"));
            (void)stmt->step();
        }
        (void)conn->exec("COMMIT");
    }
};

void BM_SyncCycleOf50(benchmark::State& state) {
    World world;
    for (auto _ : state) {
        state.PauseTiming();
        world.add_reports(50);
        state.ResumeTiming();
        auto result = qm::sync::perform_sync(world.db_path);
        if (!result || *result != "Wrote the parser.") state.SkipWithError("cycle did not upload");
    }
}
BENCHMARK(BM_SyncCycleOf50)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_Drain(benchmark::State& state) {
    const int reports = static_cast<int>(state.range(0));
    World world;
    world.add_reports(reports);
    for (auto _ : state) {
        int cycles = 0;
        while (*qm::sync::perform_sync(world.db_path) != "No new activity to report.") ++cycles;
        if (cycles != reports / 50) state.SkipWithError("wrong number of batches");
    }
    state.SetComplexityN(reports / 50);
    state.counters["batches"] = reports / 50;
}
BENCHMARK(BM_Drain)->Arg(1000)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::ofstream results("/dev/stderr");
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&results);
    reporter.SetErrorStream(&results);
    if (!std::freopen("/dev/null", "w", stdout)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
