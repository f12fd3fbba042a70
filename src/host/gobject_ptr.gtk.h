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

// An error that a GLib call may set: pass `out()`, read `message()`; freed with the holder.
class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(GErrorPtr const&) = delete;
  GErrorPtr& operator=(GErrorPtr const&) = delete;
  ~GErrorPtr() { g_clear_error(&error_); }

  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  // The error's text, or `fallback` when none was set.
  char const* message(char const* fallback) const { return error_ != nullptr ? error_->message : fallback; }

 private:
  GError* error_ = nullptr;
};

// Data handed to a GLib callback or signal: made here, owned by the callback from then on. The callback takes
// it back with `take_callback_data` (one-shot callbacks) or GLib frees it with `destroy_callback_data` (signals,
// sources), so no callback data is made or freed by hand.
template <typename T, typename... Args>
gpointer make_callback_data(Args&&... args) {
  return std::make_unique<T>(std::forward<Args>(args)...).release();
}
template <typename T>
std::unique_ptr<T> take_callback_data(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}
template <typename T>
void destroy_callback_data(gpointer data) {
  delete static_cast<T*>(data);
}
template <typename T>
void destroy_closure_data(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

// A string that GLib allocated.
struct GFreeDeleter {
  void operator()(char* text) const { g_free(text); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

}  // namespace orv
