#include "support/thread_affinity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "support/panic.h"

namespace orv {
namespace {

// What a check says when it runs on `thread`'s kind of thread: nothing, or the panic's text.
template <typename Check>
std::optional<std::string> panic_of(Check check) {
  try {
    check();
    return std::nullopt;
  } catch (PanicError const& error) {
    return error.what();
  }
}

#ifndef NDEBUG
TEST(ThreadAffinity, AFunctionOnTheWrongThreadPanicsWithItsName) {
  mark_main_thread();
  EXPECT_TRUE(on_marked_main_thread());
  EXPECT_EQ(panic_of([] { assert_on_main_thread(); }), std::nullopt);

  std::optional<std::string> elsewhere;
  bool marked_there = true;
  std::thread([&] {
    elsewhere = panic_of([] { assert_on_main_thread(); });
    marked_there = on_marked_main_thread();
    mark_ipc_thread();
  }).join();
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_NE(elsewhere->find("must run on the main thread"), std::string::npos) << *elsewhere;
  EXPECT_FALSE(marked_there);
  // The IPC mark belongs to the thread that set it, which has ended: here is not it.
  auto on_ipc = panic_of([] { assert_on_ipc_thread(); });
  ASSERT_TRUE(on_ipc.has_value());
  EXPECT_NE(on_ipc->find("must run on the IPC thread"), std::string::npos);
}
#endif

}  // namespace
}  // namespace orv
