#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace orv {

// A panic is a failure of the program's own logic that it cannot recover from: an exception that escapes a
// thread, or a call of `panic`. Every panic passes through the process-wide panic hook.
struct PanicInfo {
  std::string file;  // "<unknown>" when the panic carries no location (a foreign exception)
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> message;  // empty when the payload is not text
};

using PanicHook = std::function<void(PanicInfo const&)>;

// The exception that `panic` throws: it keeps where it was raised.
class PanicError : public std::runtime_error {
 public:
  PanicError(std::string const& message, std::source_location location)
      : std::runtime_error(message), location_(location) {}
  std::source_location const& location() const { return location_; }

 private:
  std::source_location location_;
};

[[noreturn]] void panic(std::string const& message, std::source_location location = std::source_location::current());

// The hook in place now (at start: the standard report, which prints the panic to standard error).
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);
// The standard report: "thread '<name>' panicked at <file>:<line>:<column>:\n<message>\n" on standard error.
void default_panic_report(PanicInfo const& info);

// What a caught exception tells about its panic.
PanicInfo panic_info_from(std::exception_ptr const& error);
// Hands one panic to the hook in place.
void report_panic(PanicInfo const& info);

// Makes an exception that escapes any thread a reported panic that ends the process with exit code 101
// (std::terminate's handler). Installed once, first thing at start.
void install_panic_terminate_handler();

constexpr int kPanicExitCode = 101;

}  // namespace orv
