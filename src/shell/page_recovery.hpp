// What the window does when the page's web process ends (a crash, an out-of-memory
// kill): it loads the page again, and the page resumes monitoring when it was on. A
// web process that keeps ending is not started again: the window then says so.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace qm::shell {

// The third end within a minute is the last one the window recovers from.
inline constexpr std::size_t kWebProcessEndsAllowed = 3;
inline constexpr std::chrono::seconds kWebProcessEndSpan{60};

// The event the page receives, after it has loaded again, when monitoring was on as
// its web process ended.
inline constexpr std::string_view kResumeMonitoringEvent = "resume-monitoring";

// What the window shows in place of the page when it stops recovering it.
inline constexpr std::string_view kPageStoppedMessage =
    "The page stopped working.\n\nClose this window and start Quillmark again.";

enum class WebProcessVerdict {
    Reload,  // load the page again
    GiveUp,  // leave it down and show kPageStoppedMessage
};

// Counts the ends of the page's web process; one per window, on the main thread.
class WebProcessEnds {
public:
    using Clock = std::chrono::steady_clock;

    // Notes an end at `now`: GiveUp for the kWebProcessEndsAllowed-th end within
    // kWebProcessEndSpan, and for every end after giving up; Reload otherwise.
    WebProcessVerdict note_end(Clock::time_point now);

private:
    std::deque<Clock::time_point> recent_;
    bool given_up_ = false;
};

// The log line for an end: why it ended (WebKit's reason, in words) and what follows.
std::string web_process_end_line(std::string_view reason, WebProcessVerdict verdict);

// Whether an answer of get_status says monitoring is on; false for an error.
bool monitoring_is_on(const Result<ojson>& status);

// Brings the page back after its web process ended, with monitoring as it was. The
// monitoring flag is asked for before the new page starts (it resets the agent's as
// it starts up), and the page hears of it once it has loaded. A page told to resume
// counts as monitoring until it confirms (start_monitoring) or the user stops it
// (stop_monitoring): its agent's flag is off until then. Main thread only.
class PageRestore {
public:
    // The web process ended and the page is being loaded again; one status question
    // is under way (answer it with status_answered).
    void begin();
    // The answer to one of those questions.
    void status_answered(bool monitoring_on);
    // A load of the page started: outside a restore (the user's reload) its agent
    // starts afresh with monitoring off, and nothing is left to resume.
    void load_started();
    // The page being restored has loaded.
    void page_loaded();
    // The page called the command `name`, as the call entered.
    void command_called(std::string_view name);
    // True once, when the restored page has loaded, every question is answered, and
    // monitoring was on (as one answer said, or told and not yet confirmed): then the
    // page is to be told.
    bool take_resume();

private:
    bool restoring_ = false;
    bool loaded_ = false;
    int questions_ = 0;
    bool monitoring_on_ = false;
    bool resume_unconfirmed_ = false;  // told to resume; neither confirmed nor stopped since
};

}  // namespace qm::shell
