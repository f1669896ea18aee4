/*
 * Registers each ManagedValue that holds a value in the kept set of that value's context data, and
 * removes it again when the value changes or the object goes. Every constructor, assignment, reset
 * and the destructor go through attach. KeptContext holds a context's global object and returns
 * its context, or the current one when it holds none.
 */
#include "quillon/script/ManagedValue.h"

#include <utility>

#include "Internal.h"

namespace quillon::script {

ManagedValue::ManagedValue(Value value) { attach(std::move(value)); }

ManagedValue::ManagedValue(const ManagedValue& other) { attach(other.value_); }

ManagedValue& ManagedValue::operator=(const ManagedValue& other) {
    if (this != &other)
        attach(other.value_);
    return *this;
}

ManagedValue& ManagedValue::operator=(Value value) {
    attach(std::move(value));
    return *this;
}

ManagedValue::~ManagedValue() { reset(); }

void ManagedValue::reset() { attach(Value()); }

void ManagedValue::attach(Value value) {
    if (data_) {
        data_->kept.erase(this);
        data_.reset();
    }
    // The old value is released only when this local goes, after value_ already holds the new one.
    Value old = std::move(value_);
    value_ = std::move(value);
    if (value_) {
        data_ = detail::ContextData::of(jsc_value_get_context(value_.get()));
        data_->kept.insert(this);
    }
}

KeptContext::KeptContext(const Context& context) {
    if (context) global_ = context.global();
}

Context KeptContext::get() const {
    if (global_.value()) return global_.value().context();
    return Context::current();
}

}  // namespace quillon::script
