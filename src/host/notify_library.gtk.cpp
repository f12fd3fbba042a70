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

struct NotifyFunctions {
#define ORV_NOTIFY_POINTER(name) decltype(&::name) name = nullptr;
  ORV_NOTIFY_FUNCTIONS(ORV_NOTIFY_POINTER)
#undef ORV_NOTIFY_POINTER
};

Result<NotifyFunctions> load_notify_functions() {
  auto const opened = ORV_TRY(SharedLibrary::open("libnotify.so.4", "libnotify"));
  NotifyFunctions functions;
#define ORV_NOTIFY_RESOLVE(name) ORV_TRY(opened.resolve(#name, functions.name));
  ORV_NOTIFY_FUNCTIONS(ORV_NOTIFY_RESOLVE)
#undef ORV_NOTIFY_RESOLVE
  return functions;
}

NotifyFunctions const* notify_table() {
  static Result<NotifyFunctions> const functions = load_notify_functions();
  return functions ? &*functions : nullptr;
}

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
