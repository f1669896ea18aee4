#pragma once

#include <optional>
#include <string_view>
#include <type_traits>

#include <jsc/jsc.h>

#include "quillon/script/Exception.h"
#include "quillon/script/Value.h"

namespace quillon::script {

// A strong reference to a script context (one global object). Each thread has
// one virtual machine and every context made here runs on it; a value of one
// machine is never put into another (that is refused with
// std::invalid_argument). In the page process the contexts are the frames'.
class Context {
public:
    Context() noexcept = default;
    Context(const Context& other) = default;
    Context(Context&& other) noexcept = default;
    Context& operator=(const Context& other) = default;
    Context& operator=(Context&& other) noexcept = default;
    // The last reference clears a pending exception before it lets go.
    ~Context();

    // A new standalone context on this thread's machine.
    static Context create();
    static Context adopt(JSCContext* context) noexcept;
    static Context retain(JSCContext* context);
    // The context of the native call in progress; empty outside one.
    static Context current();
    // This thread's virtual machine.
    static JSCVirtualMachine* threadMachine();

    JSCContext* get() const noexcept { return ref_.get(); }
    explicit operator bool() const noexcept { return get() != nullptr; }
    bool operator==(const Context& other) const noexcept { return get() == other.get(); }
    JSCVirtualMachine* machine() const;

    Value global() const;
    Value get(std::string_view name) const;
    void set(std::string_view name, const Value& value) const;
    template <class T>
        requires(!std::is_same_v<std::decay_t<T>, Value>)
    void set(std::string_view name, T&& value) const;

    // Runs script text; an exception comes back in the result and is cleared.
    Result evaluate(std::string_view code, std::string_view sourceURI = {}, unsigned lineNumber = 1) const;
    // Takes a pending exception off the context.
    std::optional<Exception> takeException() const;

    // Lets go of every value that native objects keep for this context
    // (ManagedValue): for a page that has navigated away or reloaded.
    void dropKeptValues() const;

private:
    explicit Context(detail::ObjectRef<JSCContext> ref) noexcept : ref_(std::move(ref)) {}
    detail::ObjectRef<JSCContext> ref_;
};

}  // namespace quillon::script
