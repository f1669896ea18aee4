/*
 * Holds one process-wide AlertPresenter, null until set; a mutex guards the pointer so any thread
 * may set or read it.
 */
#include "quillon/core/AlertPresenter.h"

#include <mutex>

namespace quillon {
namespace {

std::mutex presenterMutex;
std::shared_ptr<AlertPresenter> sharedPresenter;

}  // namespace

void AlertPresenter::setShared(std::shared_ptr<AlertPresenter> presenter) {
    std::lock_guard lock(presenterMutex);
    sharedPresenter = std::move(presenter);
}

std::shared_ptr<AlertPresenter> AlertPresenter::shared() {
    std::lock_guard lock(presenterMutex);
    // Returns a copy, so the caller's presenter stays alive even if setShared replaces it
    // meanwhile.
    return sharedPresenter;
}

}  // namespace quillon
