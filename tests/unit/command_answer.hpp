// Runs one page command through the app and waits for its answer, as the page would.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace qm::testing {

// The command's answer as JSON text, or "error: " and its error text; "not a command"
// when the app does not know the name.
inline std::string command_answer(app::App& app, const std::string& name, const std::string& args_json = "{}") {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<ojson>> answer;
    Call call{name, json::parse(args_json),
              [&](Result<ojson> result) {
                  std::lock_guard lock(mutex);
                  answer = std::move(result);
                  done.notify_all();
              },
              [](const std::string&, const ojson&) {}};
    if (!app::handle_command(app, std::move(call))) return "not a command";
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return answer.has_value(); });
    return *answer ? (*answer)->dump() : "error: " + answer->error();
}

}  // namespace qm::testing
