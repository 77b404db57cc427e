// Sign-in and the issue trackers: the commands of this subsystem.
#include "app/command_table.hpp"
#include "auth/session.hpp"
#include "auth/sign_in.hpp"
#include "jira/jira.hpp"
#include "linear/linear.hpp"

namespace qm::app {
namespace {

Result<ojson> text_answer(const Result<std::string>& result) {
    if (!result) return fail(result.error());
    return ojson(*result);
}

template <typename T>
Result<ojson> list_answer(const Result<std::vector<T>>& result) {
    if (!result) return fail(result.error());
    return list_json(*result);
}

const Command kAuthCommands[] = {
    // Sign-in starts wait (briefly) for the browser opener's verdict, one start at a
    // time, off the command worker.
    {.name = "start_auth",
     .task = true,
     .run = [](App&, const Args& args, const Call&) -> Result<ojson> {
         auto provider = args.text("provider");
         return text_answer(auth::start_auth(provider));
     },
     .sign_in_start = true},
    {"login_with_code", false,
     [](App&, const Args& args, const Call&) -> Result<ojson> {
         auto code = args.text("code");
         auto session = auth::login_with_code(code);
         if (!session) return fail(session.error());
         return auth::to_json(*session);
     }},
    {"get_auth_session", false,
     [](App&, const Args&, const Call&) -> Result<ojson> {
         auto session = auth::get_auth_session();
         if (!session) return fail(session.error());
         return *session ? auth::to_json(**session) : ojson(nullptr);
     }},
    {"is_logged_in", false,
     [](App&, const Args&, const Call&) -> Result<ojson> {
         auto session = auth::get_auth_session();
         if (!session) return fail(session.error());
         return ojson(session->has_value());
     }},
    {"logout", false,
     [](App&, const Args&, const Call&) -> Result<ojson> {
         auto done = auth::logout();
         if (!done) return fail(done.error());
         return ojson(nullptr);
     }},
    {.name = "start_jira_oauth",
     .task = true,
     .run = [](App&, const Args&, const Call&) -> Result<ojson> { return text_answer(jira::start_jira_oauth()); },
     .sign_in_start = true},
    {"fetch_jira_tasks", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return list_answer(jira::fetch_jira_tasks()); }},
    {"fetch_jira_profile", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return answer(jira::fetch_jira_profile()); }},
    {"fetch_linear_tasks", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return list_answer(linear::fetch_linear_tasks()); }},
    {"fetch_linear_profile", false,
     [](App&, const Args&, const Call&) -> Result<ojson> { return answer(linear::fetch_linear_profile()); }},
};

}  // namespace

std::span<const Command> auth_commands() { return kAuthCommands; }

}  // namespace qm::app
