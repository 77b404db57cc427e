// Runs capture cycles through the page of the real program (Capture Now, as the
// one-minute timer would) against a fake model server in a private X server, and
// reports the PSS of the web process before and after.
//   page_cycles_bench [cycles] [bridge]   default 200; goal: growth below 10 MB
// The cycles are paced as in real monitoring: each cycle's toast has gone (3 s)
// before the next one starts, the page idle in between (QM_BENCH_CYCLE_GAP_MS, by
// default 3100). The same number of cycles back to back follows in the same run,
// and its figure is reported beside the paced one; the goal is judged on the paced.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/shell_support.hpp"
#include "fakes/fake_model_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::json;

namespace {

std::map<int, std::vector<int>> children_by_parent() {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) == 2) {
            children[ppid].push_back(std::stoi(name));
        }
    }
    return children;
}

std::string comm(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

long pss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    }
    return 0;
}

// PSS by process name of everything below `root`.
std::map<std::string, long> pss_below(int root) {
    const auto children = children_by_parent();
    std::map<std::string, long> out;
    std::vector<int> todo{root};
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        if (pid != root) out[comm(pid)] += pss_kib(pid);
        if (auto it = children.find(pid); it != children.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
    // "bridge": the same commands straight through window.quillmark, without the page's
    // feed, toasts and console lines, to tell the page's share from the bridge's.
    const bool bridge_only = argc > 2 && std::string(argv[2]) == "bridge";
    qm::e2e::XServer x("1280x800x24");
    if (!x.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qm::fakes::FakeModelServer model;
    qm::e2e::TempHome home;
    auto env = home.env(x.display());
    env["QUILLMARK_WEBDRIVER"] = "1";
    env["QUILLMARK_LLM_URL"] = model.base_url();
    qm::e2e::WebDriver driver(env, home.path());
    if (auto session = driver.start_session(QM_E2E_APP); !session) {
        std::fprintf(stderr, "no session: %s\n", session.error().c_str());
        return 1;
    }
    driver.wait_for_page_agent();

    int gap_ms = 3100;
    if (const char* gap = std::getenv("QM_BENCH_CYCLE_GAP_MS"); gap != nullptr && *gap != '\0') gap_ms = std::atoi(gap);

    // One cycle: click Capture Now and wait for the count to move.
    auto run_cycles = [&](int count, int pause_ms) {
        for (int i = 0; i < count; ++i) {
            // clang-format off
            auto done = bridge_only ? driver.execute_async(
                "const done = arguments[arguments.length - 1];"
                "window.quillmark.invoke('capture_context_snapshot', {userTask: 'General', jiraTicket: null})"
                ".then((s) => window.quillmark.invoke('save_activity', {description: s.description,"
                " activityType: s.category, jiraTicket: null})).then(() => done(true), (e) => done(String(e)));")
                                    : driver.execute_async(
                "const done = arguments[arguments.length - 1];"
                "const sent = document.getElementById('statSent');"
                "const before = Number(sent.textContent);"
                "document.getElementById('captureBtn').click();"
                "const poll = () => Number(sent.textContent) > before ? done(true) : setTimeout(poll, 10);"
                "poll();");
            // clang-format on
            if (!done) {
                std::fprintf(stderr, "cycle %d: %s\n", i, done.error().c_str());
                return false;
            }
            if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        return true;
    };

    // A script to run in the page first (for experiments), e.g. a style change.
    if (const char* setup = std::getenv("QM_BENCH_PAGE_SETUP"); setup != nullptr && *setup != '\0') {
        driver.execute(std::string(setup) + "; return true;");
    }
    const int root = driver.pid();
    if (!run_cycles(10, 0)) return 1;  // warm up: first allocations, JIT, caches
    // Past the warm-up's last toast, as each measurement ends, so both ends compare alike.
    std::this_thread::sleep_for(5s);

    struct Phase {
        std::map<std::string, long> before, after;
        double seconds = 0;
        long web_growth = 0;
    };
    auto measure = [&](int pause_ms) -> std::optional<Phase> {
        Phase phase;
        phase.before = pss_below(root);
        const auto start = std::chrono::steady_clock::now();
        if (!run_cycles(cycles, pause_ms)) return std::nullopt;
        phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Past the last toast's three seconds, as after any minute of real monitoring.
        std::this_thread::sleep_for(5s);
        phase.after = pss_below(root);
        for (const auto& [name, kib] : phase.after) {
            const long was = phase.before.count(name) ? phase.before.at(name) : 0;
            if (name.rfind("WebKitWebProces", 0) == 0) phase.web_growth += kib - was;
        }
        return phase;
    };
    const auto paced = measure(gap_ms);
    if (!paced) return 1;
    const auto unpaced = measure(0);
    if (!unpaced) return 1;

    std::printf("%d capture cycles through the page, paced (%d ms between): %.1f s; back to back: %.1f s (%.0f ms each)\n",
                cycles, gap_ms, paced->seconds, unpaced->seconds, 1000 * unpaced->seconds / cycles);
    std::printf("%-24s%12s%12s%10s%12s%12s%10s\n", "PSS KiB", "paced from", "to", "growth", "unpaced from", "to",
                "growth");
    for (const auto& [name, kib] : paced->after) {
        auto was = [&](const std::map<std::string, long>& m) { return m.count(name) ? m.at(name) : 0L; };
        const long u_after = was(unpaced->after);
        std::printf("  %-22s%12ld%12ld%10ld%12ld%12ld%10ld\n", name.c_str(), was(paced->before), kib,
                    kib - was(paced->before), was(unpaced->before), u_after, u_after - was(unpaced->before));
    }
    const bool met = paced->web_growth < 10 * 1024;
    std::printf("web process growth over %d cycles: paced %ld KiB, back to back %ld KiB\n", cycles, paced->web_growth,
                unpaced->web_growth);
    std::printf("goal below 10 MB at real pace: %s\n", met ? "met" : "missed");
    return 0;
}
