// The real window shell with a stand-in command handler, to exercise the bridge's
// own guarantees: answers from worker threads, one answer per call, answers that
// arrive as written, faults, calls dropped without an answer, events sent before
// the page listens, and answers that come while the window closes.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "shell/shell.hpp"

namespace {

bool handle(qm::Call call) {
    using qm::ojson;
    if (call.name == "echo") {
        call.reply(ojson(call.args));
    } else if (call.name == "from_worker") {
        std::thread([reply = call.reply] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            reply(ojson{{"thread", "worker"}});
        }).detach();
    } else if (call.name == "twice") {
        call.reply(ojson(1));
        call.reply(ojson(2));
    } else if (call.name == "throws") {
        throw std::runtime_error("boom");
    } else if (call.name == "drops") {
        // Known, but the reply is let go without an answer.
    } else if (call.name == "emit") {
        // Events from a worker thread, then the answer once they are on their way. A
        // `marker` event follows them, so a test knows when they have all arrived.
        const int count = call.args.value("count", 1);
        ojson extra = call.args.contains("payload") ? ojson::parse(call.args["payload"].dump()) : ojson();
        const std::string marker = call.args.value("marker", std::string());
        std::thread([emit = call.emit, reply = call.reply, count, extra, marker] {
            for (int i = 1; i <= count; ++i) emit("tick", extra.is_null() ? ojson{{"n", i}} : extra);
            if (!marker.empty()) emit(marker, ojson(true));
            reply(ojson(true));
        }).detach();
    } else if (call.name == "later") {
        // Answers from a worker of its own after `ms` milliseconds, whatever the window does meanwhile.
        const int ms = call.args.value("ms", 0);
        std::thread([reply = call.reply, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            reply(ojson(ms));
        }).detach();
    } else if (call.name == "fail") {
        call.reply(qm::fail(call.args.value("text", std::string("stand-in failure"))));
    } else if (call.name == "ordered") {
        // Keys in an order of their own, neither sorted nor reversed, at every level.
        ojson inner = ojson::object();
        inner["y"] = 1;
        inner["b"] = ojson::array({ojson::object({{"k2", 1}, {"k1", 2}}), nullptr});
        inner["m"] = "é";
        ojson value = ojson::object();
        value["zeta"] = 1;
        value["alpha"] = inner;
        value["mid"] = true;
        value["beta"] = ojson::object();
        call.reply(value);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main() {
    qm::shell::Commands commands{handle, [](const std::string& name) {
                                     return "Command " + name + " not found";
                                 }};
    const int status = qm::shell::run(qm::shell::generated_config(), std::move(commands));
    std::fflush(nullptr);
    std::_Exit(status);
}
