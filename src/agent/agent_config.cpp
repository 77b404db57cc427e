#include "agent/agent_config.hpp"

#include <array>
#include <limits>

namespace qm::agent {
namespace {

std::string invalid_type(const json& found, const std::string& expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + expected;
}

Result<std::optional<std::string>> read_text(const json& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return std::optional<std::string>(value.get<std::string>());
}

template <typename T>
Result<std::optional<T>> read_optional_integer(const json& value, const char* type_name) {
    if (value.is_null()) return std::optional<T>();
    auto number = read_integer<T>(value, type_name);
    if (!number) return fail(number.error());
    return std::optional<T>(*number);
}

Result<AgentConfig> from_fields(const std::array<const json*, 4>& fields) {
    static const json null_value;
    auto field = [&](size_t i) -> const json& { return fields[i] ? *fields[i] : null_value; };
    AgentConfig config;
    auto dev_name = read_text(field(0));
    if (!dev_name) return fail(dev_name.error());
    auto interval = read_optional_integer<uint64_t>(field(1), "u64");
    if (!interval) return fail(interval.error());
    auto model = read_text(field(2));
    if (!model) return fail(model.error());
    auto layers = read_optional_integer<int32_t>(field(3), "i32");
    if (!layers) return fail(layers.error());
    config.dev_name = *dev_name;
    config.capture_interval = *interval;
    config.vision_model = *model;
    config.gpu_layers = *layers;
    return config;
}

}  // namespace

ojson to_json(const AgentConfig& config) {
    ojson out = ojson::object();
    out["devName"] = optional_json(config.dev_name);
    out["captureInterval"] = optional_json(config.capture_interval);
    out["visionModel"] = optional_json(config.vision_model);
    out["gpuLayers"] = optional_json(config.gpu_layers);
    return out;
}

Result<AgentConfig> agent_config_from_json(const json& value) {
    static const std::array<const char*, 4> keys = {"devName", "captureInterval", "visionModel", "gpuLayers"};
    if (value.is_object()) {
        std::array<const json*, 4> fields{};
        for (size_t i = 0; i < keys.size(); ++i) {
            auto it = value.find(keys[i]);
            if (it != value.end()) fields[i] = &*it;
        }
        return from_fields(fields);
    }
    if (value.is_array()) {
        const size_t n = value.size();
        if (n < 4) return fail("invalid length " + std::to_string(n) + ", expected struct AgentConfig with 4 elements");
        if (n > 4) return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
        return from_fields({&value[0], &value[1], &value[2], &value[3]});
    }
    return fail(invalid_type(value, "struct AgentConfig"));
}

std::optional<int32_t> parse_gpu_layers(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace qm::agent
