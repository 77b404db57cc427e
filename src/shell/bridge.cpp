#include "shell/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace qm::shell {
namespace {

// One call's answer slot: the first answer wins; if every copy of the reply is gone
// without an answer, the page still hears back.
class ReplyState {
public:
    explicit ReplyState(Reply deliver) : deliver_(std::move(deliver)) {}
    ReplyState(const ReplyState&) = delete;
    ReplyState& operator=(const ReplyState&) = delete;

    ~ReplyState() {
        if (!answered_.load()) {
            answer(fail("Command " + (name_.empty() ? std::string("call") : name_) +
                        " ended without an answer"));
        }
    }

    void set_name(std::string name) { name_ = std::move(name); }

    void answer(Result<ojson> result) {
        if (answered_.exchange(true)) return;
        try {
            deliver_(std::move(result));
        } catch (...) {
            // Nothing more can be done for this call; never let it escape into a worker.
        }
    }

private:
    Reply deliver_;
    std::string name_;
    std::atomic<bool> answered_{false};
};

// How deep arrays and objects nest in JSON text, counted without parsing it, so a
// message too deep to read safely is refused before any reader recurses into it.
std::size_t nesting_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

bool is_app_address(std::string_view uri, std::string_view dev_address) {
    if (uri.starts_with(kAppOrigin)) return true;
    return !dev_address.empty() && uri.starts_with(dev_address);
}

void dispatch_message(std::string_view message_json, std::string_view page_uri,
                      std::string_view dev_address, const Commands& commands, Reply deliver,
                      EventSink emit) {
    auto state = std::make_shared<ReplyState>(std::move(deliver));
    if (!is_app_address(page_uri, dev_address)) {
        state->answer(fail("commands are answered only for the app's own page"));
        return;
    }

    // The message object itself is one level above its arguments.
    if (nesting_depth(message_json) > kMaxArgsDepth + 1) {
        state->answer(fail("invalid command message: the arguments nest deeper than " +
                           std::to_string(kMaxArgsDepth) + " levels"));
        return;
    }
    auto parsed = parse_json(message_json, ParseErrorWords::Message);
    if (!parsed) {
        state->answer(fail("invalid command message: " + parsed.error()));
        return;
    }
    json message = std::move(*parsed);
    if (!message.is_object() || !message.contains("name") || !message["name"].is_string()) {
        state->answer(fail("invalid command message: expected an object with a string name"));
        return;
    }
    std::string name = message["name"].get<std::string>();
    state->set_name(name);

    json args = json::object();
    if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
        if (!it->is_object()) {
            state->answer(fail("invalid command message: the arguments of " + name +
                               " must be an object"));
            return;
        }
        args = std::move(*it);
    }

    Reply reply = [state](Result<ojson> result) { state->answer(std::move(result)); };
    bool ours = false;
    try {
        ours = commands.handle(Call{name, std::move(args), std::move(reply), std::move(emit)});
    } catch (...) {
        state->answer(fail(fault_text(name)));
        return;
    }
    if (!ours) state->answer(fail(commands.not_found_text(name)));
}

std::string reply_text(const Result<ojson>& result) {
    if (result) return "{\"ok\":" + to_json_text(*result) + "}";
    return "{\"error\":" + to_json_text(ojson(result.error())) + "}";
}

}  // namespace qm::shell
