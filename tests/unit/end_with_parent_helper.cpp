// A program that starts "sleep 600" as a child that ends with it, from a thread that
// then ends; it prints the sleep's pid once that thread is gone, then waits to be
// killed. Started by process_test.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "process/process.hpp"

int main() {
    pid_t sleep_pid = 0;
    pid_t starter = 0;
    std::thread([&] {
        starter = static_cast<pid_t>(::syscall(SYS_gettid));
        qm::process::Command command;
        command.program = "sleep";
        command.args = {"600"};
        command.end_with_parent = true;
        auto child = qm::process::spawn(command);
        if (!child) {
            std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
            return;
        }
        sleep_pid = child->pid();
    }).join();
    if (sleep_pid == 0) return 1;
    // join() returns before the kernel has finished ending the thread (and sent any
    // death signal): wait until it is gone from our task list.
    const std::string task = "/proc/self/task/" + std::to_string(starter);
    for (int i = 0; i < 1000 && std::filesystem::exists(task); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("%d\n", static_cast<int>(sleep_pid));
    std::fflush(stdout);
    for (;;) ::pause();
}
