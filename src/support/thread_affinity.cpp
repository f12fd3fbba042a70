/*
 * Keeps the ids of the threads marked as main and IPC in two atomics and compares the calling
 * thread with them. The assertions exist only without NDEBUG and panic through one shared check,
 * while the main-thread query is built either way and merely answers.
 */
#include "support/thread_affinity.h"

#include <atomic>
#include <string>
#include <thread>

#include "support/panic.h"

namespace orv {
namespace {

// std::thread::id is trivially copyable, so the marks can be read from any thread without a lock.
std::atomic<std::thread::id> main_thread_id{};
std::atomic<std::thread::id> ipc_thread_id{};

// A default id means that nothing was marked yet; no running thread has it, so the check passes.
[[maybe_unused]] void check(std::atomic<std::thread::id> const& expected, char const* name, std::source_location location) {
  // Relaxed is enough, as only the id itself is read and no other data depends on it.
  std::thread::id const marked = expected.load(std::memory_order_relaxed);
  if (marked != std::thread::id() && marked != std::this_thread::get_id()) {
    panic(std::string(location.function_name()) + " must run on the " + name + " thread", location);
  }
}

}  // namespace

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }
void mark_ipc_thread() { ipc_thread_id.store(std::this_thread::get_id()); }

#ifndef NDEBUG
void assert_on_main_thread(std::source_location location) { check(main_thread_id, "main", location); }
void assert_on_ipc_thread(std::source_location location) { check(ipc_thread_id, "IPC", location); }
#endif

bool on_marked_main_thread() {
  std::thread::id const marked = main_thread_id.load();
  return marked != std::thread::id() && marked == std::this_thread::get_id();
}

}  // namespace orv
