// The vision analysis client: has the local vision-language model (llama-server's
// chat-completions endpoint) describe one screenshot as a filled-in template.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qm::vision {

inline constexpr std::string_view kSystemPrompt =
    "You are a screenshot analysis assistant. You ALWAYS respond with a filled-in template. "
    "You NEVER refuse. You NEVER say you cannot see the image. You describe exactly what you "
    "observe in the screenshot.";

struct VisionOptions {
    // Empty: the local model server's chat-completions URL, read at every call.
    std::string endpoint;
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    std::chrono::milliseconds retry_pause{std::chrono::seconds(1)};
};

// The local model server's chat-completions URL (QUILLMARK_LLM_URL overrides the base).
std::string chat_completions_url();

// One chat-completions request with a JSON body: the answer's text at
// choices[0].message.content ("" when the answer has none there), or an error text
// ("Request failed: ...", "Server Error: <status>", or the decoder's). Other callers
// of the local model (the sync summary) send through here too.
Result<std::string> complete_chat(const std::string& url, std::string body, std::chrono::milliseconds timeout);

// Describes the screenshot (PNG in Base64) for the given task context. Blocks for up
// to two requests plus the pause between them; the answer text or an error text.
Result<std::string> analyze_image_with_vision(const std::string& base64_png,
                                              const std::string& task_context);
Result<std::string> analyze_image_with_vision(const std::string& base64_png,
                                              const std::string& task_context,
                                              const VisionOptions& options);

// Building blocks, exposed for tests.
std::string build_user_prompt(std::string_view task_context);
std::string build_request_body(std::string_view base64_png, std::string_view task_context);
bool is_refusal(std::string_view answer);

struct WordRuleResult {
    std::string text;
    std::size_t dropped = 0;
};
// Drops the fifth and later words of each run of identical consecutive words in
// answers of ten or more words, joining the kept words with single blanks.
WordRuleResult apply_word_rule(std::string_view answer);

}  // namespace qm::vision
