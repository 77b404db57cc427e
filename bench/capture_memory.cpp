// Memory of the real program over many capture cycles. Drives build/src/main/quillmark
// through its page bridge (WebKitWebDriver running window.quillmark.invoke(
// 'capture_context_snapshot', ...)) under a private 1920x1080 Xvfb showing desktop-like
// content, against a fake model server, and samples the PSS of the main, web and
// network processes after the first cycle and every `every` cycles after it.
//
//   capture_memory_bench <quillmark> [cycles=150] [every=25]
//
// Goal: the main process after 100 cycles within 15 MB of its size after the first.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "desktop_paint.hpp"
#include "e2e/shell_support.hpp"
#include "fakes/fake_model_server.hpp"

namespace {

using namespace qm;

struct Sample {
    int cycle = 0;
    long main_kib = 0, web_kib = 0, network_kib = 0;
    long main_anon_kib = 0;  // the main process's anonymous memory (heap, stacks)
};

// A field of /proc/PID/smaps_rollup ("Pss:", "Anonymous:"), in KiB.
long rollup_kib(int pid, const std::string& field) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    return 0;
}
long pss_kib(int pid) { return rollup_kib(pid, "Pss:"); }

std::string comm_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    char state = 0;
    int ppid = -1;
    std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid);
    return ppid;
}

// Every process below ours (the driver, the program and WebKit's helpers).
std::vector<int> descendants() {
    std::multimap<int, int> children;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const int pid = std::atoi(entry->d_name);
            if (pid > 0) children.emplace(parent_of(pid), pid);
        }
        closedir(proc);
    }
    std::vector<int> found, todo{getpid()};
    while (!todo.empty()) {
        const int pid = todo.back();
        todo.pop_back();
        auto [from, to] = children.equal_range(pid);
        for (auto it = from; it != to; ++it) {
            found.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return found;
}

Sample sample(int cycle, const std::string& program_name) {
    Sample s;
    s.cycle = cycle;
    for (int pid : descendants()) {
        const std::string name = comm_of(pid);  // at most 15 characters
        if (name == program_name.substr(0, 15)) {
            s.main_kib += pss_kib(pid);
            s.main_anon_kib += rollup_kib(pid, "Anonymous:");
        } else if (name.rfind("WebKitWebProces", 0) == 0)
            s.web_kib += pss_kib(pid);
        else if (name.rfind("WebKitNetworkPr", 0) == 0)
            s.network_kib += pss_kib(pid);
    }
    return s;
}

double mb(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <quillmark> [cycles=150] [every=25]\n", argv[0]);
        return 2;
    }
    const std::string app = argv[1];
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 150;
    const int every = argc > 3 ? std::atoi(argv[3]) : 25;
    if (cycles < 1 || every < 1) return 2;
    const std::string program_name = app.substr(app.find_last_of('/') + 1);

    e2e::XServer x("1920x1080x24");
    if (!x.ok() || !bench::paint_desktop(x.display())) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    fakes::FakeModelServer model;
    e2e::TempHome home;
    auto env = home.env(x.display());
    env["QUILLMARK_WEBDRIVER"] = "1";
    env["QUILLMARK_LLM_URL"] = model.base_url();
    e2e::WebDriver driver(env, home.path());
    auto session = driver.start_session(app);
    if (!session) {
        std::fprintf(stderr, "no WebDriver session: %s\n", session.error().c_str());
        return 1;
    }

    std::vector<Sample> samples;
    std::printf("PSS in MB after each sampled capture cycle (1920x1080 screen)\n");
    // PSS shares each library page among all processes that map it, on this whole
    // machine: other WebKit programs running meanwhile move the figures. The main
    // process's anonymous memory is its own.
    std::printf("%-8s%10s%10s%10s%10s%12s\n", "cycle", "main", "web", "network", "total", "main anon");
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        json answer = driver.invoke("capture_context_snapshot", "{userTask: 'benchmark'}");
        if (!answer.contains("ok")) {
            std::fprintf(stderr, "cycle %d failed: %s\n", cycle, answer.dump().c_str());
            return 1;
        }
        model.clear_requests();  // the fake keeps every body; not ours to measure
        if (cycle == 1 || cycle % every == 0) {
            samples.push_back(sample(cycle, program_name));
            const Sample& s = samples.back();
            std::printf("%-8d%10.1f%10.1f%10.1f%10.1f%12.1f\n", s.cycle, mb(s.main_kib), mb(s.web_kib),
                        mb(s.network_kib), mb(s.main_kib + s.web_kib + s.network_kib), mb(s.main_anon_kib));
            std::fflush(stdout);
        }
    }
    driver.end_session();

    const Sample* first = &samples.front();
    const Sample* at_100 = nullptr;
    for (const auto& s : samples)
        if (s.cycle >= 100 && !at_100) at_100 = &s;
    if (at_100) {
        const double growth = mb(at_100->main_kib - first->main_kib);
        std::printf("main process growth from cycle 1 to cycle %d: PSS %.1f MB (goal <= 15 MB: %s), anonymous %.1f MB\n",
                    at_100->cycle, growth, growth <= 15.0 ? "met" : "missed",
                    mb(at_100->main_anon_kib - first->main_anon_kib));
    }
    return 0;
}
