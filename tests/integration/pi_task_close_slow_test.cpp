// The shipped close wait: a child that ignores the close frame is killed after 5 seconds.
#include "agent_runtime/pi_task_close.h"

#include <gtest/gtest.h>

#include "agent_runtime/pi_command_frames.h"
#include "tests/integration/pi_stand_in.h"

namespace orv {
namespace {

using namespace orv::testing;

TEST(TaskCloseSlowTest, AChildThatIgnoresCloseIsKilledAfterFiveSeconds) {
  RuntimeFixture fixture;
  fixture.start("T", {"--ignore-close"});
  ASSERT_TRUE(send_pi_command(*fixture.host, fixture.state, "T", "create", Json::object()));
  ASSERT_TRUE(fixture.host->wait_for_type("runtime_ready"));

  auto const started = std::chrono::steady_clock::now();
  ASSERT_TRUE(close_pi_task(*fixture.host, fixture.state, fixture.workspaces, "T"));
  auto const elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 5s);
  EXPECT_LT(elapsed, 7s);
  EXPECT_FALSE(fixture.status("T")["present"].get<bool>());
}

}  // namespace
}  // namespace orv
