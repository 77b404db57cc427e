// Backend session, sync and teams: the commands of this subsystem. The ones that wait
// on the network (a forced cycle can take minutes) run as tasks on the async run time,
// so they hold up neither the window nor the other commands.
#include "app/command_table.hpp"
#include "backend/session.hpp"
#include "sync/sync.hpp"
#include "teams/teams.hpp"

namespace qm::app {
namespace {

Result<ojson> null_or_error(const Result<void>& result) {
    if (!result) return fail(result.error());
    return ojson(nullptr);
}

const Command kSyncCommands[] = {
    {"get_current_user", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return backend::get_current_user(); }},
    {"save_user_session", false,
     [](App&, const Args& args, const Call&) -> Result<ojson> {
         auto user_id = args.text("userId");
         auto team_id = args.optional_text("teamId");
         auto access_token = args.text("accessToken");
         auto refresh_token = args.optional_text("refreshToken");
         auto email = args.text("email");
         return null_or_error(backend::save_user_session(user_id, team_id, access_token, refresh_token, email));
     }},
    {"clear_user_session", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return null_or_error(backend::clear_user_session()); }},
    {"force_sync_now", true,
     [](App&, const Args&, const Call&) -> Result<ojson> {
         auto report = sync::force_sync_now();
         if (!report) return fail(report.error());
         return ojson(*report);
     }},
    {"upload_activity_report", true,
     [](App&, const Args& args, const Call&) -> Result<ojson> {
         auto description = args.text("description");
         auto category = args.text("category");
         auto jira_ticket_id = args.optional_text("jiraTicketId");
         auto duration_seconds = args.int32("durationSeconds");
         return null_or_error(sync::upload_activity_report(description, category, jira_ticket_id, duration_seconds));
     }},
    {"get_user_teams", true,
     [](App&, const Args&, const Call&) -> Result<ojson> { return teams::get_user_teams(); }},
    {"set_active_team", false,
     [](App&, const Args& args, const Call&) -> Result<ojson> {
         auto team_id = args.text("teamId");
         return null_or_error(teams::set_active_team(team_id));
     }},
    {"join_team", true,
     [](App&, const Args& args, const Call&) -> Result<ojson> {
         auto token = args.text("token");
         return teams::join_team(token);
     }},
};

}  // namespace

std::span<const Command> sync_commands() { return kSyncCommands; }

}  // namespace qm::app
