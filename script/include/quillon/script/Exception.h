#pragma once

#include <optional>
#include <string>

#include <jsc/jsc.h>

#include "quillon/script/ObjectRef.h"

namespace quillon::script {

class Value;

// An exception that a script threw, taken from its context. A script may
// throw anything (`throw 42`): name and message are then none.
class Exception {
public:
    // Takes references of its own to both.
    Exception(JSCContext* context, JSCException* exception);

    std::optional<std::string> name() const;
    std::optional<std::string> message() const;
    unsigned lineNumber() const;
    unsigned columnNumber() const;
    std::optional<std::string> sourceURI() const;
    // "Name: message", or the thrown value as text.
    std::string toString() const;
    // The thrown value itself (primitives in their object form); undefined
    // when the engine gives none.
    Value value() const;

    JSCException* get() const { return exception_.get(); }
    JSCContext* context() const { return context_.get(); }

private:
    detail::ObjectRef<JSCContext> context_;
    detail::ObjectRef<JSCException> exception_;
};

}  // namespace quillon::script
