/*
 * Answers each alert with the oldest scripted response, first in first out, and records every
 * alert, including those answered Closed once the script runs out.
 */
#include "platform/fake/ScriptedAlertPresenter.h"

namespace quillon::fake {

void ScriptedAlertPresenter::answer(long response) {
    std::lock_guard lock(mutex_);
    answers_.push_back(response);
}

long ScriptedAlertPresenter::runModal(const Alert& alert) {
    std::lock_guard lock(mutex_);
    shown_.push_back(alert);
    if (answers_.empty()) return Closed;
    long response = answers_.front();
    answers_.pop_front();
    return response;
}

std::vector<Alert> ScriptedAlertPresenter::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

}  // namespace quillon::fake
