// The process entry: the environment files, the generated configuration, then the
// window shell with the app's one shared state and its command handler.
#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "dotenv/dotenv.hpp"
#include "llm_server/llm_server.hpp"
#include "main/startup.hpp"
#include "shell/shell.hpp"

namespace {

int run() {
    const qm::shell::AppConfig config = qm::startup::generated_config_or_exit();

    // The agent slot lives until the process ends; commands get it by reference.
    static qm::app::App app;
    qm::shell::Commands commands{
        [](qm::Call call) { return qm::app::handle_command(app, std::move(call)); },
        qm::app::not_found_text,
    };
    return qm::shell::run(config, std::move(commands));
}

}  // namespace

int main() {
    // Written before any other thread exists.
    qm::dotenv::load(".env.local");
    qm::dotenv::load("../../.env.local");
    const int status = run();
    // The model server we started goes with the window, as with Stop. Should a start be
    // in progress, its death signal ends it as the process exits.
    qm::llm_server::end_with_program();
    // Then the process ends at once: threads and tasks still running (sync, sign-in
    // listeners, captures) end with it, and nothing else is cleaned up.
    std::fflush(nullptr);
    std::_Exit(status);
}
