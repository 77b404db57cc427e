#include "shell/page_recovery.hpp"

namespace qm::shell {

WebProcessVerdict WebProcessEnds::note_end(Clock::time_point now) {
    if (given_up_) return WebProcessVerdict::GiveUp;
    while (!recent_.empty() && now - recent_.front() >= kWebProcessEndSpan) recent_.pop_front();
    recent_.push_back(now);
    if (recent_.size() < kWebProcessEndsAllowed) return WebProcessVerdict::Reload;
    given_up_ = true;
    return WebProcessVerdict::GiveUp;
}

std::string web_process_end_line(std::string_view reason, WebProcessVerdict verdict) {
    std::string line = "[Quillmark] The page's web process ended (" + std::string(reason) + "): ";
    if (verdict == WebProcessVerdict::Reload) return line + "loading the page again";
    return line + "it ended " + std::to_string(kWebProcessEndsAllowed) + " times within " +
           std::to_string(kWebProcessEndSpan.count()) + " seconds, so the page is not loaded again";
}

bool monitoring_is_on(const Result<ojson>& status) {
    if (!status || !status->is_object()) return false;
    auto it = status->find("isRunning");
    return it != status->end() && it->is_boolean() && it->get<bool>();
}

void PageRestore::begin() {
    // A page that ended again before it was told keeps what the earlier answers said;
    // one that ended while resuming was on, whatever its fresh agent answers.
    if (!restoring_) monitoring_on_ = resume_unconfirmed_;
    resume_unconfirmed_ = false;
    restoring_ = true;
    loaded_ = false;
    ++questions_;
}

void PageRestore::status_answered(bool monitoring_on) {
    if (questions_ > 0) --questions_;
    monitoring_on_ = monitoring_on_ || monitoring_on;
}

void PageRestore::load_started() {
    if (!restoring_) resume_unconfirmed_ = false;
}

void PageRestore::page_loaded() {
    if (restoring_) loaded_ = true;
}

void PageRestore::command_called(std::string_view name) {
    if (name == "start_monitoring") resume_unconfirmed_ = false;
    if (name == "stop_monitoring") {
        resume_unconfirmed_ = false;
        monitoring_on_ = false;
    }
}

bool PageRestore::take_resume() {
    if (!restoring_ || !loaded_ || questions_ > 0) return false;
    const bool resume = monitoring_on_;
    restoring_ = false;
    loaded_ = false;
    monitoring_on_ = false;
    resume_unconfirmed_ = resume;
    return resume;
}

}  // namespace qm::shell
