// One whole capture cycle at 1920x1080 with a model server that answers at once:
// the screen grabbed from a private X server showing desktop-like content, fitted,
// encoded, described by the (fake) model, classified, the foreground window and git
// probed, and the screenshot removed. Reports the extra peak memory of the cycles.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop_paint.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/xvfb.hpp"
#include "snapshot/snapshot.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qm;

// Resident-set figure from /proc/self/status ("VmRSS" or "VmHWM"), in KiB.
long proc_status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    }
    return -1;
}

void BM_CaptureCycle(benchmark::State& state) {
    fakes::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ok() || !bench::paint_desktop(xvfb.display())) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    fakes::FakeModelServer model;
    testing::TempDir home;
    testing::ScopedEnv display("DISPLAY", xvfb.display());
    testing::ScopedEnv url("QUILLMARK_LLM_URL", model.base_url());
    testing::ScopedEnv desktop_home("HOME", home.str());
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::ScopedEnv session("XDG_SESSION_TYPE", "x11");

    // The first cycle also loads what every later one reuses (TLS and HTTP set-up,
    // image libraries): measured on its own, then the peak is measured again from
    // the settled process over the timed cycles.
    const long rss_start = proc_status_kib("VmRSS:");
    if (!snapshot::build_context_snapshot(std::nullopt, std::string("PROJ-1"))) {
        state.SkipWithError("the first cycle failed");
        return;
    }
    state.counters["first_cycle_peak_extra_MiB"] = static_cast<double>(proc_status_kib("VmHWM:") - rss_start) / 1024.0;
    const long rss_before = proc_status_kib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
    for (auto _ : state) {
        auto snapshot = snapshot::build_context_snapshot(std::nullopt, std::string("PROJ-1"));
        if (!snapshot) {
            state.SkipWithError(snapshot.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["peak_extra_MiB"] = static_cast<double>(proc_status_kib("VmHWM:") - rss_before) / 1024.0;
}
BENCHMARK(BM_CaptureCycle)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
