// GObjectPtr<T>: owns one reference to a GObject (GSubprocess, GInputStream, ...). Moving hands the
// reference on; copying takes another one. Needs only GLib's object system, not GTK.
#pragma once

#include <glib-object.h>

#include <utility>

namespace kesto::desktop {

template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (the result of a *_new() call, for example).
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Takes a new reference to an object owned elsewhere (a getter's result, for example).
  static GObjectPtr ref(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectPtr(object);
  }

  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_ != nullptr) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  void reset() {
    if (T* old = std::exchange(object_, nullptr)) g_object_unref(old);
  }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace kesto::desktop
