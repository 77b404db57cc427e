// Sign-in and the issue trackers: the commands of this subsystem.
#include "app/command_table.hpp"

namespace qm::app {

std::span<const Command> auth_commands() { return {}; }

}  // namespace qm::app
