#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace orv {

// Owns one reference of a GObject (or of a boxed value with its own unref function).
template <typename T, auto Unref = g_object_unref>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  explicit GObjectPtr(T* pointer) : pointer_(pointer) {}
  GObjectPtr(GObjectPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.pointer_, nullptr));
    }
    return *this;
  }
  GObjectPtr(GObjectPtr const&) = delete;
  GObjectPtr& operator=(GObjectPtr const&) = delete;
  ~GObjectPtr() { reset(); }

  T* get() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  void reset(T* pointer = nullptr) {
    if (pointer_ != nullptr) {
      Unref(pointer_);
    }
    pointer_ = pointer;
  }

 private:
  T* pointer_ = nullptr;
};

// A string that GLib allocated.
struct GFreeDeleter {
  void operator()(char* text) const { g_free(text); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

}  // namespace orv
