// Decoding a command's arguments from its argument object, one key at a time.
// A key that cannot be decoded throws ArgError with the exact text the page sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/agent_config.hpp"
#include "core/call.hpp"
#include "core/json.hpp"

namespace qm::app {

// Answered with its own text, unchanged.
class ArgError : public CallError {
public:
    using CallError::CallError;
};

class Args {
public:
    Args(std::string command, const json& object) : command_(std::move(command)), object_(object) {}

    std::string text(const char* key) const;
    std::optional<std::string> optional_text(const char* key) const;
    int32_t int32(const char* key) const;
    std::optional<uint32_t> optional_uint32(const char* key) const;
    agent::AgentConfig agent_config(const char* key) const;

private:
    // The value under key, or nullptr when the key is absent.
    const json* find(const char* key) const;
    [[noreturn]] void refuse(const char* key, const std::string& reason) const;
    [[noreturn]] void missing(const char* key) const;

    std::string command_;
    const json& object_;
};

// "invalid args `key` for command `name`: reason"
std::string argument_error(const std::string& key, const std::string& command, const std::string& reason);

}  // namespace qm::app
