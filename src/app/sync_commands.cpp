// Backend session, sync and teams: the commands of this subsystem.
#include "app/command_table.hpp"

namespace qm::app {

std::span<const Command> sync_commands() { return {}; }

}  // namespace qm::app
