/*
 * Runs a block and logs and returns a copy of any Exception it throws; nullptr means none was
 * thrown, and other exception types propagate.
 */
#include "quillon/core/OCExceptionHandler.h"

#include "quillon/core/SystemLog.h"

namespace quillon {

std::shared_ptr<Exception> OCExceptionHandler::execute(const std::function<void()>& block) {
    try {
        block();
    } catch (const Exception& e) {
        SystemLog::log("Exception thrown: %@", {e.description()});
        return std::make_shared<Exception>(e);
    }
    return nullptr;
}

}  // namespace quillon
