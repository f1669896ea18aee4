#pragma once

#include <memory>
#include <mutex>

namespace quillon {

// One process-wide platform service: the real one once a process sets it,
// a stand-in of type Fallback until then.
template <typename T, typename Fallback>
class ServiceSlot {
public:
    T& get() { return *shared(); }
    std::shared_ptr<T> shared() {
        std::lock_guard lock(mutex_);
        if (!value_) value_ = std::make_shared<Fallback>();
        return value_;
    }
    void set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace quillon
