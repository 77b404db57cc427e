#include "sync/summary.hpp"

#include <chrono>

#include "core/endpoints.hpp"
#include "vision/vision.hpp"

namespace qm::sync {
namespace {

constexpr const char* kSummaryFailed = "Summary generation failed";

}  // namespace

std::string summary_prompt(const std::string& task_list) {
    return "You are an Activity Summarizer. Below is a list of tasks performed by a developer.\n"
           "    \n"
           "    TASKS:\n"
           "    " +
           task_list +
           "\n"
           "    \n"
           "    INSTRUCTIONS:\n"
           "    - Write a short 1-paragraph summary of what was actually done.\n"
           "    - ONLY use the information provided in the TASKS list.\n"
           "    - Do NOT invent or assume any other work.\n"
           "    - Be concise but specific.\n"
           "    ";
}

ojson summary_request(const std::string& task_list) {
    ojson message = ojson::object();
    message["content"] = summary_prompt(task_list);
    message["role"] = "user";
    ojson body = ojson::object();
    body["max_tokens"] = 500;
    body["messages"] = ojson::array({message});
    body["model"] = endpoints::kLocalModelName;
    body["stream"] = false;
    body["temperature"] = 0.3;
    return body;
}

std::string summarize(const std::string& task_list) {
    auto answer = vision::complete_chat(vision::chat_completions_url(), to_json_text(summary_request(task_list)),
                                        std::chrono::seconds(60));
    if (!answer || answer->empty()) return kSummaryFailed;
    return *answer;
}

}  // namespace qm::sync
