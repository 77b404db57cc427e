// How every command call is answered: once, and with an error text for a fault.
#pragma once

#include <functional>
#include <string>

#include "app/app.hpp"

namespace qm::app {

// Runs body and answers its result through reply exactly once. An argument error
// is answered with its text; any other exception (a failed allocation included)
// becomes "Command NAME failed: ..." instead of ending the process.
void answer_guarded(const std::string& name, const std::function<Result<ojson>()>& body, const Reply& reply);

}  // namespace qm::app
