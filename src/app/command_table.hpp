// The command table as data: each subsystem lists its commands in its own file, and
// the dispatcher looks a name up across all of them.
#pragma once

#include <span>
#include <string_view>

#include "app/app.hpp"
#include "app/args.hpp"

namespace qm::app {

struct Command {
    std::string_view name;
    // True: runs as a task on the async run time. False: runs on the app's serial
    // command worker, one at a time and in call order.
    bool task;
    Result<ojson> (*run)(App& app, const Args& args, const Call& call);
    // A sign-in start: runs on the app's sign-in worker instead, after every start
    // called before it and before any called after, so two starts never interleave;
    // the other commands go on meanwhile.
    bool sign_in_start = false;
};

// The activity agent, capture, model server and model runtime commands.
std::span<const Command> agent_commands();
// Sign-in and the issue trackers.
std::span<const Command> auth_commands();
// Backend session, sync and teams.
std::span<const Command> sync_commands();

// A record result as its JSON form, or its error text.
template <typename T>
Result<ojson> answer(const Result<T>& result) {
    if (!result) return fail(result.error());
    return ojson(to_json(*result));
}

// A list of records as a JSON array, in order.
ojson list_json(const auto& items) {
    ojson out = ojson::array();
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

}  // namespace qm::app
