// The page-side half of the command bridge (page_bridge.js): the script that
// defines window.quillmark in the app's page before the page's own scripts run.
#pragma once

namespace qm::shell {

extern const char* const kPageBridgeScript;

}  // namespace qm::shell
