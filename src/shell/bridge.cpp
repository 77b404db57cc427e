#include "shell/bridge.hpp"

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

    json message = json::parse(message_json, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("name") ||
        !message["name"].is_string()) {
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
    } catch (const std::exception& e) {
        state->answer(fail("Command " + name + " failed: " + e.what()));
        return;
    } catch (...) {
        state->answer(fail("Command " + name + " failed"));
        return;
    }
    if (!ours) state->answer(fail(commands.not_found_text(name)));
}

}  // namespace qm::shell
