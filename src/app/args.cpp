#include "app/args.hpp"

namespace qm::app {
namespace {

std::string invalid_type(const json& found, const char* expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + expected;
}

}  // namespace

std::string argument_error(const std::string& key, const std::string& command, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

const json* Args::find(const char* key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

void Args::refuse(const char* key, const std::string& reason) const {
    throw ArgError(argument_error(key, command_, reason));
}

void Args::missing(const char* key) const {
    refuse(key, "command " + command_ + " missing required key " + key);
}

std::string Args::text(const char* key) const {
    const json* value = find(key);
    if (!value) missing(key);
    if (!value->is_string()) refuse(key, invalid_type(*value, "a string"));
    return value->get<std::string>();
}

std::optional<std::string> Args::optional_text(const char* key) const {
    const json* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) refuse(key, invalid_type(*value, "a string"));
    return value->get<std::string>();
}

int32_t Args::int32(const char* key) const {
    const json* value = find(key);
    if (!value) missing(key);
    auto number = read_integer<int32_t>(*value, "i32");
    if (!number) refuse(key, number.error());
    return *number;
}

std::optional<uint32_t> Args::optional_uint32(const char* key) const {
    const json* value = find(key);
    if (!value || value->is_null()) return std::nullopt;
    auto number = read_integer<uint32_t>(*value, "u32");
    if (!number) refuse(key, number.error());
    return *number;
}

agent::AgentConfig Args::agent_config(const char* key) const {
    const json* value = find(key);
    if (!value) missing(key);
    auto config = agent::agent_config_from_json(*value);
    if (!config) refuse(key, config.error());
    return *config;
}

}  // namespace qm::app
