#pragma once

#include <memory>

#include "quillon/script/Context.h"
#include "quillon/script/Value.h"

namespace quillon::script {

namespace detail {
struct ContextData;
}

// A script value that a native object keeps, such as a callback: it stays
// alive as long as its owner keeps this member, and is let go with the owner,
// or earlier when the context drops what its page kept
// (Context::dropKeptValues). A kept value that refers back to its owner's
// wrapper keeps both alive until one of these happens.
class ManagedValue {
public:
    ManagedValue() = default;
    explicit ManagedValue(Value value);
    ManagedValue(const ManagedValue& other);
    ManagedValue& operator=(const ManagedValue& other);
    ManagedValue& operator=(Value value);
    ~ManagedValue();

    // The kept value; empty when none is kept or it was dropped.
    const Value& value() const { return value_; }
    explicit operator bool() const { return static_cast<bool>(value_); }
    void reset();

private:
    friend class Context;
    void attach(Value value);
    Value value_;
    std::shared_ptr<detail::ContextData> data_;
};

// A context that a native object works in, kept the same way: through its
// global object, let go when the context drops what its page kept. Once let
// go (or never given), it reads as the context of the native call in
// progress.
class KeptContext {
public:
    KeptContext() = default;
    explicit KeptContext(const Context& context);

    Context get() const;
    operator Context() const { return get(); }

private:
    ManagedValue global_;
};

}  // namespace quillon::script
