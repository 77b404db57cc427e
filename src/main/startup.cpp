#include "main/startup.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "core/log.hpp"
#include "shell/shell.hpp"

namespace qm::startup {
namespace {

struct ConfigJob {
    const std::function<shell::AppConfig()>* build;
    std::optional<shell::AppConfig> config;
};

void* run_config_job(void* data) {
    auto* job = static_cast<ConfigJob*>(data);
    try {
        job->config = (*job->build)();
    } catch (...) {
        job->config.reset();
    }
    return nullptr;
}

}  // namespace

ConfigOutcome build_config_on_thread(const std::function<shell::AppConfig()>& build,
                                     std::size_t stack_size) {
    ConfigOutcome outcome;
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) {
        outcome.thread_error = rc;
        return outcome;
    }
    ConfigJob job{&build, std::nullopt};
    pthread_t thread{};
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    if (rc == 0) rc = pthread_create(&thread, &attr, run_config_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        outcome.thread_error = rc;
        return outcome;
    }
    pthread_join(thread, nullptr);
    outcome.config = std::move(job.config);
    return outcome;
}

shell::AppConfig generated_config_or_exit() {
    auto outcome = build_config_on_thread(shell::generated_config);
    if (outcome.thread_error != 0) {
        log_error_line(std::string("unable to create thread with 8MiB stack: ") + std::strerror(outcome.thread_error) +
                       " (os error " + std::to_string(outcome.thread_error) + ")");
        std::exit(shell::kStartupFailure);
    }
    if (!outcome.config) {
        log_error_line("the generated configuration failed during its creation");
        std::exit(shell::kStartupFailure);
    }
    return std::move(*outcome.config);
}

}  // namespace qm::startup
