/*
 * Turns failures into reports that pass through one replaceable hook. A PanicError or other
 * exception that escapes reaches the terminate handler, which converts it to a PanicInfo, hands
 * that to the hook and ends the process. Code that catches an exception itself can take the same
 * path with panic_info_from and report_panic.
 */
#include "support/panic.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pthread.h>

namespace orv {
namespace {

std::mutex hook_mutex;

PanicHook& current_hook() {
  // Never destroyed: a panic may be reported while static objects are being torn down.
  static auto* hook = new PanicHook(default_panic_report);
  return *hook;
}

std::string current_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace

void panic(std::string const& message, std::source_location location) { throw PanicError(message, location); }

PanicHook take_panic_hook() {
  // Returns a copy and leaves the hook installed, so the caller can run it after the lock is
  // released.
  std::lock_guard lock(hook_mutex);
  return current_hook();
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex);
  current_hook() = hook ? std::move(hook) : PanicHook(default_panic_report);
}

void default_panic_report(PanicInfo const& info) {
  std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%s\n", current_thread_name().c_str(), info.file.c_str(),
               info.line, info.column, info.message ? info.message->c_str() : "Box<dyn Any>");
  std::fflush(stderr);
}

PanicInfo panic_info_from(std::exception_ptr const& error) {
  PanicInfo info;
  info.file = "<unknown>";
  if (!error) {
    info.message = "explicit panic";
    return info;
  }
  try {
    // Rethrowing lets the catch clauses sort by type. PanicError has to come before its base
    // std::exception, or the location would be lost.
    std::rethrow_exception(error);
  } catch (PanicError const& panic) {
    info.file = panic.location().file_name();
    info.line = panic.location().line();
    info.column = panic.location().column();
    info.message = panic.what();
  } catch (std::exception const& exception) {
    info.message = exception.what();
  } catch (std::string const& text) {
    info.message = text;
  } catch (char const* text) {
    info.message = text;
  } catch (...) {
  }
  return info;
}

void report_panic(PanicInfo const& info) {
  // Called outside the lock: the hook may block on a message box for as long as the user wants.
  take_panic_hook()(info);
}

void install_panic_terminate_handler() {
  std::set_terminate([] {
    report_panic(panic_info_from(std::current_exception()));
    // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output is
    // written out first.
    std::fflush(nullptr);
    std::_Exit(kPanicExitCode);
  });
}

}  // namespace orv
