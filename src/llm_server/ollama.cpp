#include "llm_server/ollama.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "process/browser.hpp"
#include "process/process.hpp"

namespace qm::llm_server {

std::string get_ollama_bin() {
    process::Command which;
    which.program = "which";
    which.args = {"ollama"};
    auto done = process::run(which, std::nullopt);
    if (!done || !done->status.success()) {
        log_line("[Ollama] Using fallback 'ollama' command");
    }
    return "ollama";
}

Result<ojson> start_ollama() {
    std::string program = get_ollama_bin();
    process::Command command;
    command.program = program;
    command.args = {"serve"};
    command.in = process::Stdio::inherit();
    auto child = process::spawn(command);
    if (!child) return fail("Failed to start Ollama (" + program + "): " + child.error());
    child->detach();  // runs on its own; reaped when it ends
    ojson answer = ojson::object();
    answer["started"] = true;
    return answer;
}

ojson install_ollama() {
    (void)process::open_in_browser(kOllamaDownloadUrl);  // the answer is the same either way
    ojson answer = ojson::object();
    answer["message"] = "Manual installation required on this OS. Opening download page.";
    answer["success"] = false;
    return answer;
}

Result<ojson> pull_model(const std::string& model, const EventSink& emit) {
    // The name goes on the runtime's command line: it must never read as an option.
    if (!model.empty() && model.front() == '-')
        return fail("Invalid model name: a model name cannot begin with \"-\"");

    std::string program = get_ollama_bin();
    process::Command command;
    command.program = program;
    command.args = {"pull", model};
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::null();  // progress bars; never read, never blocking
    auto child = process::spawn(command);
    if (!child) return fail("Failed to spawn ollama (" + program + "): " + child.error());

    std::string collected;
    process::LineReader reader(child->stdout_pipe().get());
    for (;;) {
        auto line = reader.next();
        if (!line || !*line) break;  // end of output, or the pipe failed
        if (!is_valid_utf8(**line)) continue;
        collected += **line;
        collected += '\n';
        ojson progress = ojson::object();
        progress["status"] = **line;
        progress["completed"] = nullptr;
        progress["total"] = nullptr;
        try {
            if (emit) emit("ollama-progress", progress);
        } catch (...) {
            // A page that cannot take the event does not stop the pull.
        }
    }
    child->stdout_pipe().reset();

    auto status = child->wait();
    if (!status) return fail("Ollama failed: " + status.error());
    if (!status->success()) return fail("Failed to pull model: " + collected);
    ojson answer = ojson::object();
    answer["model"] = model;
    answer["success"] = true;
    return answer;
}

}  // namespace qm::llm_server
