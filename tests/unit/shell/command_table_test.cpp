/*
 * Keeps the command table, the name lookup and the registered handlers in step with each other.
 * The two name lists are written out by hand and compared with the table in both directions, so a
 * command added, removed or renamed on one side alone fails a test. The lookup is checked for each
 * entry and for near misses, and registration is checked to give each entry exactly one handler.
 */
#include "command/command_table.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "command/command_call.h"
#include "shell/command_registration.h"

namespace orv {
namespace {

// Every command the interface invokes, and those it never invokes but the core still serves.
constexpr std::string_view kInvokedByInterface[] = {
    "open_external_url",
    "open_in_file_manager",
    "open_task_window",
    "reveal_in_finder",
    "sync_app_appearance",
    "take_pending_open_targets",
    "dingtalk_oauth_cancel",
    "dingtalk_oauth_start",
    "dingtalk_oauth_ticket_exchange",
    "provider_clear_billing_session",
    "provider_clear_model_session",
    "provider_clear_session",
    "provider_get",
    "provider_login_password",
    "provider_logout",
    "provider_reset_damaged_credentials",
    "provider_saved_login",
    "update_network_route",
    "billing_check_in_claim",
    "billing_check_in_status",
    "billing_points",
    "billing_points_ledger",
    "billing_pricing",
    "billing_records",
    "billing_summary",
    "billing_sync",
    "community_request",
    "community_upload_image",
    "models_catalog_fetch",
    "browser_cancel",
    "cu_permission_pane",
    "cu_permission_register",
    "cu_permission_status",
    "load_pi_blob_image",
    "pi_task_abort",
    "pi_task_close",
    "pi_task_create",
    "pi_task_prompt",
    "pi_task_status",
    "pi_task_tool_result",
    "chat_cancel",
    "chat_stream",
    "create_git_worktree",
    "durable_workspace_state_load",
    "durable_workspace_state_save",
    "extract_reference_text",
    "git_snapshot",
    "git_summary",
    "import_reference_files",
    "load_workspace_image",
    "open_task_folder",
    "open_workspace_file",
    "prepare_reference_workspace",
    "save_text_file",
    "save_workspace_file_copy",
    "workspace_files",
    "workspace_read_file",
    "workspace_write_file",
    "pi_session_delete",
    "pi_session_list",
    "pi_session_rename",
    "cancel_generated_skill_install",
    "delete_personal_skill",
    "dingtalk_dws_bind",
    "dingtalk_dws_get",
    "dingtalk_dws_select_profile",
    "dingtalk_dws_unbind",
    "github_plugin_connect",
    "github_plugin_disconnect",
    "github_plugin_get",
    "github_plugin_set_enabled",
    "install_generated_skill",
    "install_marketplace_skill",
    "install_skill",
    "list_installed_skills",
    "list_personal_capability_types",
    "set_installed_skill_enabled",
    "skill_market_my_submissions",
    "skill_market_preflight",
    "skill_market_public_list",
    "skill_market_republish",
    "skill_market_resubmit",
    "skill_market_submit",
    "skill_market_unpublish",
    "skill_market_withdraw",
    "uninstall_platform_skill",
    "cache_recovery_images",
    "cancel_image_generation",
    "delete_recovery_images",
    "generate_image",
    "list_generated_images",
    "load_generated_image",
    "load_recovery_images",
    "save_image_copy",
    "cancel_local_transcription",
    "read_video_source_range",
    "register_video_source",
    "release_video_source",
    "transcribe_audio",
    "transcribe_video_source",
};
// Kept apart from the list above so that both sizes can be checked. A command moves from here to
// the other list once the interface starts to invoke it, and the count of 100 below changes with
// it.
constexpr std::string_view kNeverInvokedByInterface[] = {
    "provider_logout_all",
    "open_system_preferences_privacy",
    "chat_complete",
    "goal_get",
    "goal_set",
    "goal_pause",
    "goal_resume",
    "goal_complete",
    "goal_clear",
    "goal_toggle_checkpoint",
    "design_image_generate",
    "design_reference_upload",
    "design_storyboard_complete",
    "design_video_create",
    "design_video_query",
    "design_video_cancel",
};

// Pins the properties of the table as a whole. Adding a command or changing its kind can mean
// updating the numbers here.
TEST(CommandTable, ShapeOfTheTable) {
  std::set<std::string_view> names;
  std::size_t synchronous = 0;
  std::set<std::size_t> lengths;
  for (auto const& spec : kCommandTable) {
    names.insert(spec.name);
    lengths.insert(spec.name.size());
    synchronous += spec.kind == CommandKind::Synchronous ? 1 : 0;
  }
  // The set drops duplicates, so a name declared twice would make it smaller than the table.
  EXPECT_EQ(names.size(), kCommandCount);
  EXPECT_EQ(synchronous, 57u);
  // Sets are ordered, so the first length is the smallest, 8 as in goal_get, and the last is the
  // largest, 34 as in provider_reset_damaged_credentials.
  EXPECT_EQ(*lengths.begin(), 8u);
  EXPECT_EQ(*lengths.rbegin(), kLongestCommandName);
  // Lengths between the shortest and the longest that no command has. A new command with one of
  // these lengths must be taken out of this list.
  for (std::size_t absent : {9u, 29u, 32u, 33u}) {
    EXPECT_FALSE(lengths.contains(absent)) << absent;
  }
}

// Comparing with the index, and not just testing for a hit, catches a lookup that returns a
// neighbouring entry.
TEST(CommandTable, EveryNameIsFoundAtItsOwnEntry) {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    EXPECT_EQ(find_command(kCommandTable[i].name), i) << kCommandTable[i].name;
  }
  // Fails the build, not the run, if the lookup stops being usable in constant expressions.
  static_assert(find_command("goal_get").has_value());
}

// Case, spaces, punctuation and length all count; nothing is trimmed or folded before the
// comparison.
TEST(CommandTable, MatchingIsExactOnEveryByte) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name;
    bool found;
  };
  // The near misses cover different ways to fail: goal_ge has 7 characters, fewer than any
  // command, goal_gets has 9, a length no command has, and goal-get has the right length but one
  // wrong byte. The sv suffix keeps the zero byte as a ninth character; without it the view would
  // end before that byte and equal goal_get, which is found.
  Case const cases[] = {
      {"goal_get", true},
      {"provider_reset_damaged_credentials", true},
      {"Goal_get", false},
      {"GOAL_GET", false},
      {"goal_get ", false},
      {" goal_get", false},
      {"", false},
      {"goal_ge", false},
      {"goal_gets", false},
      {"goal_get\0"sv, false},
      {"provider_reset_damaged_credentials_", false},
      {"plugin:app|version", false},
      {"goal-get", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(find_command(c.name).has_value(), c.found) << '"' << c.name << '"';
  }
}

// The reverse direction matters as much: a table entry missing from both lists must fail as well.
TEST(CommandTable, InterfaceCommandsAreAllInTheTable) {
  std::set<std::string_view> listed;
  for (auto name : kInvokedByInterface) {
    EXPECT_TRUE(find_command(name)) << name;
    listed.insert(name);
  }
  // The set has to hold 100 different names, so a line entered twice or lost is noticed here.
  EXPECT_EQ(listed.size(), 100u);
  for (auto name : kNeverInvokedByInterface) {
    EXPECT_TRUE(find_command(name)) << name;
    listed.insert(name);
  }
  // The second list adds 16 names, 116 in all. Each listed name was found in the table, so equal
  // counts mean that no table entry is unlisted and no name is in both lists.
  EXPECT_EQ(listed.size(), kCommandCount);
}

// Every declared command has its body; none answers that it is not implemented.
TEST(CommandTable, EveryCommandHasItsBody) {
  // Starts empty, so what is found afterwards comes from register_all_commands alone.
  CommandHandlers handlers;
  register_all_commands(handlers);
  for (auto const& spec : kCommandTable) {
    EXPECT_TRUE(handlers.has(spec.name)) << spec.name;
  }
  // A misspelt name is a programming error and throws, instead of giving a handler that fails when
  // called.
  EXPECT_THROW(bound_command("goal_gett"), std::logic_error);
}

// Both mistakes must throw at registration. A silent overwrite would let the order of registration
// decide which body runs.
TEST(CommandHandlers, UnknownNameOrSecondRegistrationIsABug) {
  CommandHandlers handlers;
  auto body = [](CommandCall&) -> Result<Json> { return Json(nullptr); };
  EXPECT_THROW(handlers.set("goal_gett", body), std::logic_error);
  handlers.set("goal_get", body);
  // The same name and even the same body, right after a registration that succeeded: being second
  // is enough to be refused.
  EXPECT_THROW(handlers.set("goal_get", body), std::logic_error);
}

}  // namespace
}  // namespace orv
