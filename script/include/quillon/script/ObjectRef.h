#pragma once

#include <utility>

#include <glib-object.h>

namespace quillon::script::detail {

// A strong reference to a GObject of the engine: copying adds a reference,
// the last owner releases it.
template <class T>
class ObjectRef {
public:
    ObjectRef() noexcept = default;
    // Takes over a new reference.
    explicit ObjectRef(T* adopted) noexcept : object_(adopted) {}
    static ObjectRef retain(T* object) {
        if (object)
            g_object_ref(object);
        return ObjectRef(object);
    }
    ObjectRef(const ObjectRef& other) : object_(other.object_) {
        if (object_)
            g_object_ref(object_);
    }
    ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ObjectRef& operator=(ObjectRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ObjectRef() {
        if (object_)
            g_object_unref(object_);
    }

    T* get() const noexcept { return object_; }
    T* release() noexcept { return std::exchange(object_, nullptr); }
    // Whether this is the only reference.
    bool unique() const noexcept { return object_ && G_OBJECT(object_)->ref_count == 1; }

private:
    T* object_ = nullptr;
};

}  // namespace quillon::script::detail
