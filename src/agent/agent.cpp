#include "agent/agent.hpp"

#include <pwd.h>
#include <unistd.h>

#include <ctime>

#include "core/text.hpp"
#include "core/time.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

namespace qm::agent {
namespace {

constexpr uint64_t kDefaultCaptureInterval = 60000;
constexpr const char* kDefaultVisionModel = "Qwen/Qwen3-VL-2B-Instruct";
constexpr int32_t kDefaultGpuLayers = 16;
constexpr int64_t kReportDurationSeconds = 30;

}  // namespace

ojson to_json(const ActivityReport& report) {
    ojson out = ojson::object();
    out["id"] = optional_json(report.id);
    out["timestamp"] = report.timestamp;
    out["description"] = report.description;
    out["activity_type"] = report.activity_type;
    out["synced"] = report.synced;
    return out;
}

std::string default_dev_name() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        std::string full_name = found->pw_gecos ? found->pw_gecos : "";
        full_name = full_name.substr(0, full_name.find(','));
        if (!full_name.empty() && is_valid_utf8(full_name)) return full_name;
        std::string login = found->pw_name ? found->pw_name : "";
        if (!login.empty() && is_valid_utf8(login)) return login;
    }
    return "Unknown";
}

QuillmarkAgent QuillmarkAgent::create() {
    QuillmarkAgent agent;
    agent.db_path = store::store_path();
    store::create_store_folder(agent.db_path);

    agent.config.capture_interval = kDefaultCaptureInterval;
    agent.config.vision_model = kDefaultVisionModel;
    agent.config.gpu_layers = kDefaultGpuLayers;
    agent.config.dev_name = default_dev_name();

    store::ensure_schema(agent.db_path);

    if (auto conn = store::open_store(agent.db_path)) {
        using store::Setting;
        if (auto name = store::read_setting(*conn, Setting::DevName)) agent.config.dev_name = *name;
        if (auto model = store::read_setting(*conn, Setting::VisionModel)) agent.config.vision_model = *model;
        if (auto layers = store::read_setting(*conn, Setting::GpuLayers))
            if (auto parsed = parse_gpu_layers(*layers)) agent.config.gpu_layers = *parsed;
    }

    return agent;
}

bool initialize_agent(AgentSlot& slot) {
    QuillmarkAgent fresh = QuillmarkAgent::create();
    std::lock_guard lock(slot.mutex);
    slot.agent = std::move(fresh);
    return true;
}

AgentConfig get_config(AgentSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.agent ? slot.agent->config : AgentConfig{};
}

bool update_config(AgentSlot& slot, const AgentConfig& config) {
    std::lock_guard lock(slot.mutex);
    if (!slot.agent) return true;
    slot.agent->config = config;
    auto conn = store::open_store(slot.agent->db_path);
    if (!conn) return true;
    // Each key on its own: a failing one is ignored and the next is still stored.
    using store::Setting;
    if (config.dev_name) (void)store::write_setting(*conn, Setting::DevName, *config.dev_name);
    if (config.vision_model) (void)store::write_setting(*conn, Setting::VisionModel, *config.vision_model);
    if (config.gpu_layers) (void)store::write_setting(*conn, Setting::GpuLayers, std::to_string(*config.gpu_layers));
    return true;
}

ojson get_status(AgentSlot& slot) {
    std::lock_guard lock(slot.mutex);
    ojson out = ojson::object();
    out["isRunning"] = slot.agent ? slot.agent->is_running : false;
    out["reportsSent"] = slot.agent ? slot.agent->reports_sent : 0u;
    return out;
}

bool start_monitoring(AgentSlot& slot) {
    std::lock_guard lock(slot.mutex);
    if (slot.agent) slot.agent->is_running = true;
    return true;
}

bool stop_monitoring(AgentSlot& slot) {
    std::lock_guard lock(slot.mutex);
    if (slot.agent) slot.agent->is_running = false;
    return true;
}

Result<ActivityReport> save_activity(AgentSlot& slot, const std::string& description,
                                     const std::string& activity_type,
                                     const std::optional<std::string>& jira_ticket) {
    std::lock_guard lock(slot.mutex);
    ActivityReport report{std::nullopt, "", description, activity_type, false};
    if (!slot.agent) {
        report.timestamp = local_time_now(kDateTimeFormat);
        return report;
    }
    ++slot.agent->reports_sent;
    auto conn = store::open_store(slot.agent->db_path);
    if (!conn) return fail("Failed to save activity: " + conn.error());
    auto insert = conn->prepare(
        "INSERT INTO reports (description, activity_type, jira_ticket_id, duration_seconds) VALUES (?, ?, ?, ?)");
    if (!insert) return fail("Failed to save activity: " + insert.error());
    insert->bind(1, std::string_view(description))
        .bind(2, std::string_view(activity_type))
        .bind(3, jira_ticket)
        .bind(4, kReportDurationSeconds);
    if (insert->step() != db::Step::Done) return fail("Failed to save activity: " + conn->error_message());
    report.id = conn->last_insert_rowid();
    report.timestamp = local_time_now(kDateTimeFormat);
    return report;
}

}  // namespace qm::agent
