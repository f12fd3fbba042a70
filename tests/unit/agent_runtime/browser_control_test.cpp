/*
 * Checks cancelling of browser requests against real child processes: shell children are started,
 * entered as a thread's active request and then cancelled, after which the tests read exit
 * signals, /proc and the shared state. The helpers reach into that state through its lock, so a
 * test can plant an active request without running one and can copy out the ring of cancelled
 * pairs. A cancel records one thread and id pair for each id given, and ends the running request
 * only when thread and id both match. The last test sends the same cancel through the dispatcher
 * and judges the decoding by the pairs left in the ring.
 */
#include "agent_runtime/browser_control.h"

#include <csignal>
#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/process.h"
#include "tests/unit/agent_runtime/command_harness.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using Pair = std::pair<std::string, std::string>;

// Gone, or a zombie waiting for its parent.
bool ended(pid_t pid) {
  auto stat_text = read_file_text(fmt::format("/proc/{}/stat", pid));
  if (!stat_text) return true;
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one that ends it. The state letter is two characters further: in "7 (sh) Z" the
  // parenthesis is at index 5 and the Z at 7.
  std::size_t const close = stat_text->rfind(')');
  return close != std::string::npos && stat_text->at(close + 2) == 'Z';
}

Child spawn_in_own_group(std::string script) {
  auto child = Child::spawn({.executable = "/bin/sh", .arguments = {"-c", std::move(script)},
                             .stdin_mode = StdioMode::Null, .stdout_mode = StdioMode::Null, .stderr_mode = StdioMode::Null});
  EXPECT_TRUE(child) << child.error();
  // A test that stops early at a failed ASSERT would otherwise leave a child sleeping for a
  // minute.
  child->set_kill_on_drop(true);
  return std::move(*child);
}

// Polls, because the shell needs a moment to start its children. After five seconds it returns
// what it has, which may be fewer than `count`, so callers have to check the size.
std::vector<pid_t> wait_for_descendants(pid_t root, std::size_t count) {
  auto const deadline = std::chrono::steady_clock::now() + 5s;
  auto found = find_descendant_pids(root);
  while (found.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    found = find_descendant_pids(root);
  }
  return found;
}

// An entry the thread already has is replaced, as a thread has one active request at most.
void set_active(BrowserControlState& state, std::string thread_id, ActiveBrowserRequest request) {
  (*state.data.lock())->active_requests[std::move(thread_id)] = std::move(request);
}

std::vector<Pair> cancelled(BrowserControlState& state) {
  auto const& ring = (*state.data.lock())->cancelled_requests;
  return {ring.begin(), ring.end()};
}

bool has_active(BrowserControlState& state, std::string const& thread_id) {
  return (*state.data.lock())->active_requests.contains(thread_id);
}

TEST(BrowserControlTest, RingKeepsTheNewest512Pairs) {
  BrowserControlState state;
  std::vector<std::string> ids;
  // 600 ids go into 512 places, so the oldest 88 (0 to 87) fall out and 88 becomes the front.
  for (int i = 0; i < 600; ++i) ids.push_back(std::to_string(i));
  ASSERT_TRUE(cancel_browser_requests(state, "t", ids));
  auto ring = cancelled(state);
  ASSERT_EQ(ring.size(), 512u);
  EXPECT_EQ(ring.front(), Pair("t", "88"));
  EXPECT_EQ(ring.back(), Pair("t", "599"));

  // Two more pairs push out 88 and 89, which leaves 90 in front.
  ASSERT_TRUE(cancel_browser_requests(state, "u", {"x", "x"}));
  ring = cancelled(state);
  ASSERT_EQ(ring.size(), 512u);
  EXPECT_EQ(ring.front(), Pair("t", "90"));
  EXPECT_EQ(ring[510], Pair("u", "x"));  // duplicates are kept
  EXPECT_EQ(ring[511], Pair("u", "x"));
}

TEST(BrowserControlTest, OnlyTheGivenThreadsRunningRequestIsEnded) {
  BrowserControlState state;
  // With exec the sleep takes over the shell's pid, so the recorded pid is the sleep itself.
  Child running = spawn_in_own_group("exec sleep 60");
  set_active(state, "t1", {.request_id = "r1", .pid = static_cast<std::uint32_t>(running.pid()), .job = nullptr});

  // An empty id list succeeds, adds no pair and leaves the thread's running request alone.
  ASSERT_TRUE(cancel_browser_requests(state, "t1", {}));
  ASSERT_TRUE(cancel_browser_requests(state, "t2", {"r1"}));      // same id, other thread
  ASSERT_TRUE(cancel_browser_requests(state, "t1", {"R1", "r"}));  // compared byte for byte
  ASSERT_TRUE(cancel_browser_requests(state, "t3", {"a"}));        // no running request at all
  EXPECT_EQ(cancelled(state), (std::vector<Pair>{{"t2", "r1"}, {"t1", "R1"}, {"t1", "r"}, {"t3", "a"}}));
  EXPECT_TRUE(has_active(state, "t1"));
  EXPECT_FALSE(running.wait_for(100ms));
}

TEST(BrowserControlTest, CancellingTheRunningRequestEndsItsWholeTree) {
  BrowserControlState state;
  // One grandchild in the root's group, one that left for a session of its own.
  Child root = spawn_in_own_group("sleep 60 & setsid sleep 60 & wait");
  // Both grandchildren have to exist before the cancel, or the test would say nothing about the
  // one in its own session.
  auto const descendants = wait_for_descendants(root.pid(), 2);
  ASSERT_GE(descendants.size(), 2u);
  set_active(state, "t1", {.request_id = "r1", .pid = static_cast<std::uint32_t>(root.pid()), .job = nullptr});

  // The unmatched "r0" and the repeated "r1" are recorded too, hence three pairs for one ended
  // request.
  ASSERT_TRUE(cancel_browser_requests(state, "t1", {"r0", "r1", "r1"}));
  EXPECT_FALSE(has_active(state, "t1"));
  EXPECT_EQ(cancelled(state).size(), 3u);
  auto const status = root.wait_for(1s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // Grandchildren cannot be waited for from here, so /proc is asked, and a zombie that nobody has
  // collected yet counts as ended.
  for (pid_t const pid : descendants) {
    EXPECT_TRUE(ended(pid)) << pid;
  }
}

TEST(BrowserControlTest, TheRequestsJobIsEndedEvenWithoutAProcessToKill) {
  BrowserControlState state;
  Child member = spawn_in_own_group("exec sleep 60");
  // Pid 0 leaves the cancel no process to kill, so the SIGKILL seen below can only come through
  // the job.
  set_active(state, "t1", {.request_id = "r1", .pid = 0, .job = std::make_shared<BrowserRequestJob>(member.pid())});
  ASSERT_TRUE(cancel_browser_requests(state, "t1", {"r1"}));
  auto const status = member.wait_for(1s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(BrowserControlTest, NeverEndsThisProgramOrAProcessThatIsGone) {
  // Getting past this call is the check: a kill of the own pid would end the test program.
  kill_process_tree(static_cast<std::uint32_t>(::getpid()), nullptr);
  EXPECT_FALSE(BrowserRequestJob(::getpgrp()).terminate());

  Child gone = spawn_in_own_group("exit 0");
  pid_t const pid = gone.pid();
  // After this wait the child has been collected, and its pid no longer names a running process.
  ASSERT_TRUE(gone.wait_for(5s));
  auto const start = std::chrono::steady_clock::now();
  kill_process_tree(static_cast<std::uint32_t>(pid), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(BrowserControlTest, PoisonedStateRecordsAndEndsNothing) {
  BrowserControlState state;
  state.data.poison_for_testing();
  auto const answer = cancel_browser_requests(state, "t1", {"r1"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kBrowserControlUnavailableText);
  // The ring has to be read past the poison to see that the refused cancel left it empty.
  EXPECT_TRUE(state.data.lock_ignoring_poison()->cancelled_requests.empty());
}

TEST(BrowserControlTest, CommandDecodesItsArgumentsInOrder) {
  testing::CommandHarness harness;
  EXPECT_EQ(harness.call("browser_cancel", R"({"threadId":"t","requestIds":["a","b"]})").value(), Json(nullptr));
  EXPECT_EQ(harness.call("browser_cancel", R"({"threadId":"t","requestIds":[]})").value(), Json(nullptr));
  EXPECT_EQ(cancelled(harness.browser_control()), (std::vector<Pair>{{"t", "a"}, {"t", "b"}}));

  // Both arguments are bad here, one absent and one a number. The error names `threadId`, which
  // shows that it is decoded first.
  EXPECT_TRUE(harness.call("browser_cancel", R"({"requestIds":7})").error().starts_with("invalid args `threadId`"));
  EXPECT_TRUE(harness.call("browser_cancel", R"({"threadId":"t","requestIds":"a"})").error().starts_with("invalid args `requestIds`"));
  EXPECT_TRUE(harness.call("browser_cancel", R"({"threadId":"t","requestIds":null})").error().starts_with("invalid args `requestIds`"));
  // Still the two pairs from the first call: neither the empty list nor the refused calls added
  // one.
  EXPECT_EQ(cancelled(harness.browser_control()).size(), 2u);
}

}  // namespace
}  // namespace orv
