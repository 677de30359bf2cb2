#pragma once
// The one owner of GObject references in the GTK backend. Every reference we hold goes through
// it, so an object is released exactly once; nothing else calls g_object_unref.
#include <glib-object.h>

#include <utility>

namespace qiv::shell::gtk {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  GObjectPtr(std::nullptr_t) {}

  // Takes over a reference the caller owns (a "transfer full" return value).
  static GObjectPtr adopt(T* object) {
    GObjectPtr p;
    p.object_ = object;
    return p;
  }
  // Adds a reference of our own to an object someone else owns ("transfer none").
  static GObjectPtr ref(T* object) {
    GObjectPtr p;
    if (object) p.object_ = static_cast<T*>(g_object_ref(object));
    return p;
  }
  // Sinks a floating reference (GTK widgets) or adds one, so that we own a full reference.
  static GObjectPtr ref_sink(T* object) {
    GObjectPtr p;
    if (object) p.object_ = static_cast<T*>(g_object_ref_sink(object));
    return p;
  }

  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() {
    if (T* old = std::exchange(object_, nullptr)) g_object_unref(old);
  }
  // Gives the reference back to the caller, who must release it ("transfer full" arguments).
  [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace qiv::shell::gtk
