#include "store/settings.hpp"

namespace qm::store {

const char* setting_key(Setting setting) {
    switch (setting) {
        case Setting::JiraAccessToken: return "jira_access_token";
        case Setting::JiraRefreshToken: return "jira_refresh_token";
        case Setting::JiraCloudId: return "jira_cloud_id";
        case Setting::DevName: return "dev_name";
        case Setting::VisionModel: return "vision_model";
        case Setting::GpuLayers: return "gpu_layers";
    }
    return "";
}

std::optional<std::string> read_setting(db::Connection& conn, Setting setting) {
    auto stmt = conn.prepare("SELECT value FROM config WHERE key = ?1");
    if (!stmt || stmt->bind(1, std::string_view(setting_key(setting))).step() != db::Step::Row) return std::nullopt;
    return stmt->text(0);
}

Result<void> write_setting(db::Connection& conn, Setting setting, std::string_view value) {
    auto stmt = conn.prepare("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)");
    if (!stmt) return fail(stmt.error());
    if (stmt->bind(1, std::string_view(setting_key(setting))).bind(2, value).step() != db::Step::Done)
        return fail(conn.error_message());
    return {};
}

}  // namespace qm::store
