#include "core/call.hpp"

#include <exception>

namespace qm {

std::string fault_text(const std::string& name) noexcept {
    try {
        try {
            throw;
        } catch (const CallError& e) {
            return e.what();
        } catch (const std::exception& e) {
            return "Command " + name + " failed: " + e.what();
        } catch (...) {
            return "Command " + name + " failed";
        }
    } catch (...) {
        // Building the text itself failed (out of memory); this one fits without allocating.
        return std::string("Command failed");
    }
}

Result<ojson> run_guarded(const std::string& name, const std::function<Result<ojson>()>& body) {
    try {
        return body();
    } catch (...) {
        return fail(fault_text(name));
    }
}

}  // namespace qm
