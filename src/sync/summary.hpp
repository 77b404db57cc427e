// The work session's summary, written by the local model from the batch's task list.
#pragma once

#include <string>

#include "core/json.hpp"

namespace qm::sync {

// The prompt that asks the local model to summarise a task list.
std::string summary_prompt(const std::string& task_list);
// The chat-completions request body for that prompt.
ojson summary_request(const std::string& task_list);
// The model's summary, or "Summary generation failed" on any failure.
std::string summarize(const std::string& task_list);

}  // namespace qm::sync
