// libnotify is opened with dlopen at the first desktop notification, not linked (see
// support/shared_library.h): the functions platform_plugins.gtk.cpp calls are defined here, each forwarding
// to the loaded library. Without it a notification fails as one the desktop refuses.
#include <libnotify/notify.h>

#include "support/shared_library.h"

namespace orv {
namespace {

#define ORV_NOTIFY_FUNCTIONS(X) \
  X(notify_is_initted)          \
  X(notify_init)                \
  X(notify_notification_new)    \
  X(notify_notification_show)

struct NotifyLibrary {
  static constexpr char const* soname = "libnotify.so.4";
  static constexpr char const* label = "libnotify";
  ORV_LIBRARY_FUNCTIONS(ORV_NOTIFY_FUNCTIONS)
};

NotifyLibrary const* notify_table() { return LazyLibrary<NotifyLibrary>::table(); }

}  // namespace
}  // namespace orv

// Hidden: a library loaded later that links libnotify itself must bind its own functions, not these.
#pragma GCC visibility push(hidden)
extern "C" {

gboolean notify_is_initted() {
  auto const* table = orv::notify_table();
  return table != nullptr && table->notify_is_initted();
}

gboolean notify_init(char const* name) {
  auto const* table = orv::notify_table();
  return table != nullptr && table->notify_init(name);
}

NotifyNotification* notify_notification_new(char const* summary, char const* body, char const* icon) {
  auto const* table = orv::notify_table();
  return table != nullptr ? table->notify_notification_new(summary, body, icon) : nullptr;
}

gboolean notify_notification_show(NotifyNotification* notification, GError** error) {
  auto const* table = orv::notify_table();
  return table != nullptr && table->notify_notification_show(notification, error);
}

}  // extern "C"
#pragma GCC visibility pop
