#pragma once

#include <source_location>

namespace orv {

// Debug checks that a function runs on the one thread it belongs to, as a sequence checker does: the main
// thread (the event loop, windows, the setup hook and run events) or the IPC thread (synchronous commands in
// arrival order). The host names its threads once; a function that must run on one of them asserts at its
// entry. A mismatch is a bug: in a debug build it panics with the function's place; a release build checks
// nothing. Before a thread is named, every check passes (headless tools and tests that run no loop).
void mark_main_thread();
void mark_ipc_thread();

#ifdef NDEBUG
inline void assert_on_main_thread(std::source_location = std::source_location::current()) {}
inline void assert_on_ipc_thread(std::source_location = std::source_location::current()) {}
#else
void assert_on_main_thread(std::source_location location = std::source_location::current());
void assert_on_ipc_thread(std::source_location location = std::source_location::current());
#endif

// Whether the calling thread is the one marked as main (false before any is marked).
bool on_marked_main_thread();

}  // namespace orv
