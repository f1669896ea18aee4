#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillon {

// What the process layer throws when a launch or a pipe read fails: the
// counterpart of the platform's NSException, and the only kind the guard catches.
class Exception : public std::runtime_error {
public:
    Exception(std::string name, std::string reason)
        : std::runtime_error(reason), name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    std::string reason() const { return what(); }
    // "<name>: <reason>", as the exception appears in log lines.
    std::string description() const { return name_ + ": " + what(); }

private:
    std::string name_;
};

class OCExceptionHandler {
public:
    // Runs the block; an Exception inside it is logged to the system log as
    // "Exception thrown: %@" and returned. Any other exception goes on to the caller.
    static std::shared_ptr<Exception> execute(const std::function<void()>& block);
};

}  // namespace quillon
