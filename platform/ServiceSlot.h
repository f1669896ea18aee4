#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quillon {

// A platform service that a process uses before it was set: an error of the
// process's wiring, never a silent stand-in.
class ServiceNotSet : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// One process-wide platform service: the one that the process sets. Until it
// is set, or once it is set to none, using it throws ServiceNotSet naming the
// service. Test programs may give every slot of a type a stand-in for that
// case (`standIn`); the programs themselves never do.
template <typename T>
class ServiceSlot {
public:
    explicit ServiceSlot(const char* name) : name_(name) {}

    T& get() { return *shared(); }
    std::shared_ptr<T> shared() {
        std::lock_guard lock(mutex_);
        if (!value_ && standIn()) value_ = standIn()();
        if (!value_) throw ServiceNotSet(std::string("the ") + name_ + " service was never set in this process");
        return value_;
    }
    void set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    static std::function<std::shared_ptr<T>()>& standIn() {
        static std::function<std::shared_ptr<T>()> made;  // made on first use, whatever the order of start-up
        return made;
    }

private:
    const char* name_;
    std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace quillon
