// Sign-in and the issue trackers: the commands of this subsystem.
#include "app/command_table.hpp"
#include "auth/session.hpp"

namespace qm::app {
namespace {

const Command kCommands[] = {
    {"login_with_code", false,
     [](App&, const Args& args, const CommandCall&) -> Result<ojson> {
         auto code = args.text("code");
         auto session = auth::login_with_code(code);
         if (!session) return fail(session.error());
         return auth::to_json(*session);
     }},
    {"get_auth_session", false,
     [](App&, const Args&, const CommandCall&) -> Result<ojson> {
         auto session = auth::get_auth_session();
         if (!session) return fail(session.error());
         return *session ? auth::to_json(**session) : ojson(nullptr);
     }},
    {"is_logged_in", false,
     [](App&, const Args&, const CommandCall&) -> Result<ojson> {
         auto session = auth::get_auth_session();
         if (!session) return fail(session.error());
         return ojson(session->has_value());
     }},
    {"logout", false,
     [](App&, const Args&, const CommandCall&) -> Result<ojson> {
         auto done = auth::logout();
         if (!done) return fail(done.error());
         return ojson(nullptr);
     }},
};

}  // namespace

std::span<const Command> auth_commands() { return kCommands; }

}  // namespace qm::app
