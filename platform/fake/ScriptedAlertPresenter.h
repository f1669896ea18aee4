#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "quillon/core/AlertPresenter.h"

namespace quillon::fake {

// Answers alerts from a script of responses and keeps every alert it was shown.
// With the script used up it answers as if the alert had been closed.
class ScriptedAlertPresenter : public AlertPresenter {
public:
    static constexpr long Closed = -1;

    explicit ScriptedAlertPresenter(std::deque<long> answers = {}) : answers_(std::move(answers)) {}

    void answer(long response);
    long runModal(const Alert& alert) override;
    std::vector<Alert> shown() const;

private:
    mutable std::mutex mutex_;
    std::deque<long> answers_;
    std::vector<Alert> shown_;
};

}  // namespace quillon::fake
