/*
 * Pins the answers of the computer-use commands where the feature is not supported: one fixed
 * status record, and fixed refusals for opening a permission pane or the system settings. The
 * record is first checked straight from the functions and then through the dispatcher, as compact
 * text so that member order counts.
 */
#include "agent_runtime/ego_permissions.h"

#include <gtest/gtest.h>

#include "tests/unit/agent_runtime/command_harness.h"

namespace orv {
namespace {

constexpr std::string_view kNotSupportedStatus =
    R"({"supported":false,"helperPath":"","daemonRunning":false,"accessibility":null,"screenRecording":null,"error":""})";

TEST(ComputerUseStatusTest, RecordKeepsItsDeclaredMemberOrderWithNullPermissions) {
  EXPECT_EQ(to_compact_json(to_json(cu_permission_status())), kNotSupportedStatus);
  EXPECT_EQ(to_compact_json(to_json(cu_permission_register())), kNotSupportedStatus);

  // The members differ from those of the unsupported record, so a value that is lost or fixed in
  // the conversion shows up in the text.
  ComputerUseStatus granted{.supported = true, .helper_path = "/opt/h", .daemon_running = true,
                            .accessibility = true, .screen_recording = false, .error = "e"};
  EXPECT_EQ(to_compact_json(to_json(granted)),
            R"({"supported":true,"helperPath":"/opt/h","daemonRunning":true,"accessibility":true,"screenRecording":false,"error":"e"})");
}

TEST(ComputerUseCommandsTest, FixedAnswersThroughTheDispatcher) {
  testing::CommandHarness harness;
  // Several rounds show that a register call does not change what later calls answer.
  for (int round = 0; round < 3; ++round) {
    // Compared as text: the page gets the record in its declared member order, not re-sorted.
    EXPECT_EQ(to_compact_json(harness.call_ordered("cu_permission_register").value()), kNotSupportedStatus);
    // A member the command does not know is no error.
    EXPECT_EQ(to_compact_json(harness.call_ordered("cu_permission_status", R"({"ignored":true})").value()), kNotSupportedStatus);
  }

  struct PaneCase {
    std::string_view body;
    std::string_view error;
  };
  // The kind is matched exactly: another case, a trailing space or an empty text is unknown, while
  // the two known kinds get the macOS-only refusal.
  PaneCase const panes[] = {
      {R"({"kind":"accessibility"})", kPermissionPaneMacOnlyText},
      {R"({"kind":"screenRecording"})", kPermissionPaneMacOnlyText},
      {R"({"kind":"Accessibility"})", kPermissionPaneUnknownText},
      {R"({"kind":"screenRecording "})", kPermissionPaneUnknownText},
      {R"({"kind":""})", kPermissionPaneUnknownText},
      {R"({})", "invalid args `kind` for command `cu_permission_pane`: command cu_permission_pane missing required key kind"},
  };
  for (auto const& pane : panes) {
    auto const answer = harness.call("cu_permission_pane", pane.body);
    ASSERT_FALSE(answer) << pane.body;
    EXPECT_EQ(answer.error(), pane.error) << pane.body;
  }
  // A null kind is refused as a bad argument, not treated as an unknown pane.
  auto const null_kind = harness.call("cu_permission_pane", R"({"kind":null})");
  ASSERT_FALSE(null_kind);
  EXPECT_TRUE(null_kind.error().starts_with("invalid args `kind` for command `cu_permission_pane`")) << null_kind.error();

  EXPECT_EQ(harness.call("open_system_preferences_privacy").error(), kSystemSettingsMacOnlyText);
}

}  // namespace
}  // namespace orv
