/*
 * Reports a panic to the log, the earlier hook and a message box, with an atomic flag letting one
 * report run at a time.
 */
#include "shell/panic_hook.h"

#include <atomic>
#include <fmt/format.h>

#include "host/message_box.h"
#include "shell/fatal_errors.h"
#include "shell/startup_log.h"

namespace orv {
namespace {

std::atomic<bool> panic_report_active{false};

void call(PanicHook const& hook, PanicInfo const& info) {
  // An empty std::function would throw when called.
  if (hook) {
    hook(info);
  }
}

}  // namespace

void panic_hook(PanicInfo const& info, PanicHook const& previous) {
  // The exchange tests and sets in one step, so of two threads panicking together one reports and
  // the other takes this branch.
  if (panic_report_active.exchange(true)) {
    call(previous, info);
    return;
  }
  std::string location = fmt::format("{}:{}:{}", info.file, info.line, info.column);
  std::string payload = info.message ? *info.message : std::string(kNonTextPanicPayload);
  auto log_file = append_startup_log("panic", location + " " + payload);
  call(previous, info);
  show_message_box(kPanicBoxTitle, fmt::format("{}\n{}{}", location, payload, log_path_hint(log_file)), true);
  panic_report_active.store(false);
}

PanicHook make_panic_hook(PanicHook previous) {
  return [previous = std::move(previous)](PanicInfo const& info) { panic_hook(info, previous); };
}

}  // namespace orv
