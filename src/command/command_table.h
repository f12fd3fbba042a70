#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace orv {

enum class CommandKind { Synchronous, Asynchronous };

// The subsystem whose folder serves a command.
enum class CommandOwner { Shell, Accounts, AccountService, AgentRuntime, Chat, Workspace, Sessions, Skills, Images, Media };

struct CommandSpec {
  std::string_view name;
  CommandKind kind;
  CommandOwner owner;
};

inline constexpr std::size_t kCommandCount = 116;
inline constexpr std::size_t kLongestCommandName = 34;

namespace command_table_detail {
inline constexpr CommandKind kSync = CommandKind::Synchronous;
inline constexpr CommandKind kAsync = CommandKind::Asynchronous;
}  // namespace command_table_detail

// Every command the interface may invoke, grouped by owner. Fixed at build time: nothing is added or removed
// while the program runs.
inline constexpr std::array<CommandSpec, kCommandCount> kCommandTable = [] {
  using namespace command_table_detail;
  return std::array<CommandSpec, kCommandCount>{{
    {"open_external_url", kSync, CommandOwner::Shell},
    {"open_in_file_manager", kSync, CommandOwner::Shell},
    {"open_task_window", kSync, CommandOwner::Shell},
    {"reveal_in_finder", kSync, CommandOwner::Shell},
    {"sync_app_appearance", kSync, CommandOwner::Shell},
    {"take_pending_open_targets", kSync, CommandOwner::Shell},
    {"dingtalk_oauth_cancel", kSync, CommandOwner::Accounts},
    {"dingtalk_oauth_start", kAsync, CommandOwner::Accounts},
    {"dingtalk_oauth_ticket_exchange", kAsync, CommandOwner::Accounts},
    {"provider_clear_billing_session", kSync, CommandOwner::Accounts},
    {"provider_clear_model_session", kSync, CommandOwner::Accounts},
    {"provider_clear_session", kSync, CommandOwner::Accounts},
    {"provider_get", kAsync, CommandOwner::Accounts},
    {"provider_login_password", kAsync, CommandOwner::Accounts},
    {"provider_logout", kAsync, CommandOwner::Accounts},
    {"provider_logout_all", kAsync, CommandOwner::Accounts},
    {"provider_reset_damaged_credentials", kSync, CommandOwner::Accounts},
    {"provider_saved_login", kSync, CommandOwner::Accounts},
    {"update_network_route", kSync, CommandOwner::Accounts},
    {"billing_check_in_claim", kAsync, CommandOwner::AccountService},
    {"billing_check_in_status", kAsync, CommandOwner::AccountService},
    {"billing_points", kAsync, CommandOwner::AccountService},
    {"billing_points_ledger", kAsync, CommandOwner::AccountService},
    {"billing_pricing", kAsync, CommandOwner::AccountService},
    {"billing_records", kAsync, CommandOwner::AccountService},
    {"billing_summary", kAsync, CommandOwner::AccountService},
    {"billing_sync", kAsync, CommandOwner::AccountService},
    {"community_request", kAsync, CommandOwner::AccountService},
    {"community_upload_image", kAsync, CommandOwner::AccountService},
    {"models_catalog_fetch", kAsync, CommandOwner::AccountService},
    {"browser_cancel", kSync, CommandOwner::AgentRuntime},
    {"cu_permission_pane", kAsync, CommandOwner::AgentRuntime},
    {"cu_permission_register", kAsync, CommandOwner::AgentRuntime},
    {"cu_permission_status", kAsync, CommandOwner::AgentRuntime},
    {"load_pi_blob_image", kAsync, CommandOwner::AgentRuntime},
    {"open_system_preferences_privacy", kAsync, CommandOwner::AgentRuntime},
    {"pi_task_abort", kSync, CommandOwner::AgentRuntime},
    {"pi_task_close", kSync, CommandOwner::AgentRuntime},
    {"pi_task_create", kSync, CommandOwner::AgentRuntime},
    {"pi_task_prompt", kSync, CommandOwner::AgentRuntime},
    {"pi_task_status", kSync, CommandOwner::AgentRuntime},
    {"pi_task_tool_result", kSync, CommandOwner::AgentRuntime},
    {"chat_cancel", kSync, CommandOwner::Chat},
    {"chat_complete", kAsync, CommandOwner::Chat},
    {"chat_stream", kSync, CommandOwner::Chat},
    {"create_git_worktree", kSync, CommandOwner::Workspace},
    {"durable_workspace_state_load", kAsync, CommandOwner::Workspace},
    {"durable_workspace_state_save", kAsync, CommandOwner::Workspace},
    {"extract_reference_text", kAsync, CommandOwner::Workspace},
    {"git_snapshot", kAsync, CommandOwner::Workspace},
    {"git_summary", kAsync, CommandOwner::Workspace},
    {"goal_clear", kSync, CommandOwner::Workspace},
    {"goal_complete", kSync, CommandOwner::Workspace},
    {"goal_get", kSync, CommandOwner::Workspace},
    {"goal_pause", kSync, CommandOwner::Workspace},
    {"goal_resume", kSync, CommandOwner::Workspace},
    {"goal_set", kSync, CommandOwner::Workspace},
    {"goal_toggle_checkpoint", kSync, CommandOwner::Workspace},
    {"import_reference_files", kAsync, CommandOwner::Workspace},
    {"load_workspace_image", kAsync, CommandOwner::Workspace},
    {"open_task_folder", kSync, CommandOwner::Workspace},
    {"open_workspace_file", kSync, CommandOwner::Workspace},
    {"prepare_reference_workspace", kSync, CommandOwner::Workspace},
    {"save_text_file", kSync, CommandOwner::Workspace},
    {"save_workspace_file_copy", kSync, CommandOwner::Workspace},
    {"workspace_files", kAsync, CommandOwner::Workspace},
    {"workspace_read_file", kAsync, CommandOwner::Workspace},
    {"workspace_write_file", kAsync, CommandOwner::Workspace},
    {"pi_session_delete", kAsync, CommandOwner::Sessions},
    {"pi_session_list", kSync, CommandOwner::Sessions},
    {"pi_session_rename", kAsync, CommandOwner::Sessions},
    {"cancel_generated_skill_install", kSync, CommandOwner::Skills},
    {"delete_personal_skill", kSync, CommandOwner::Skills},
    {"dingtalk_dws_bind", kSync, CommandOwner::Skills},
    {"dingtalk_dws_get", kSync, CommandOwner::Skills},
    {"dingtalk_dws_select_profile", kSync, CommandOwner::Skills},
    {"dingtalk_dws_unbind", kSync, CommandOwner::Skills},
    {"github_plugin_connect", kSync, CommandOwner::Skills},
    {"github_plugin_disconnect", kSync, CommandOwner::Skills},
    {"github_plugin_get", kSync, CommandOwner::Skills},
    {"github_plugin_set_enabled", kSync, CommandOwner::Skills},
    {"install_generated_skill", kAsync, CommandOwner::Skills},
    {"install_marketplace_skill", kAsync, CommandOwner::Skills},
    {"install_skill", kAsync, CommandOwner::Skills},
    {"list_installed_skills", kSync, CommandOwner::Skills},
    {"list_personal_capability_types", kSync, CommandOwner::Skills},
    {"set_installed_skill_enabled", kSync, CommandOwner::Skills},
    {"skill_market_my_submissions", kAsync, CommandOwner::Skills},
    {"skill_market_preflight", kAsync, CommandOwner::Skills},
    {"skill_market_public_list", kAsync, CommandOwner::Skills},
    {"skill_market_republish", kAsync, CommandOwner::Skills},
    {"skill_market_resubmit", kAsync, CommandOwner::Skills},
    {"skill_market_submit", kAsync, CommandOwner::Skills},
    {"skill_market_unpublish", kAsync, CommandOwner::Skills},
    {"skill_market_withdraw", kAsync, CommandOwner::Skills},
    {"uninstall_platform_skill", kSync, CommandOwner::Skills},
    {"cache_recovery_images", kAsync, CommandOwner::Images},
    {"cancel_image_generation", kSync, CommandOwner::Images},
    {"delete_recovery_images", kSync, CommandOwner::Images},
    {"generate_image", kAsync, CommandOwner::Images},
    {"list_generated_images", kAsync, CommandOwner::Images},
    {"load_generated_image", kAsync, CommandOwner::Images},
    {"load_recovery_images", kAsync, CommandOwner::Images},
    {"save_image_copy", kSync, CommandOwner::Images},
    {"cancel_local_transcription", kSync, CommandOwner::Media},
    {"design_image_generate", kAsync, CommandOwner::Media},
    {"design_reference_upload", kAsync, CommandOwner::Media},
    {"design_storyboard_complete", kAsync, CommandOwner::Media},
    {"design_video_cancel", kAsync, CommandOwner::Media},
    {"design_video_create", kAsync, CommandOwner::Media},
    {"design_video_query", kAsync, CommandOwner::Media},
    {"read_video_source_range", kSync, CommandOwner::Media},
    {"register_video_source", kSync, CommandOwner::Media},
    {"release_video_source", kSync, CommandOwner::Media},
    {"transcribe_audio", kAsync, CommandOwner::Media},
    {"transcribe_video_source", kAsync, CommandOwner::Media},
  }};
}();

namespace command_table_detail {

// Table indices ordered by (name length, name), so that a lookup only compares names of the caller's length.
inline constexpr std::array<std::size_t, kCommandCount> kByLength = [] {
  std::array<std::size_t, kCommandCount> order{};
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
    auto const& x = kCommandTable[a].name;
    auto const& y = kCommandTable[b].name;
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  return order;
}();

// kLengthStart[n] .. kLengthStart[n + 1] is the run of kByLength whose names have n bytes.
inline constexpr std::array<std::size_t, kLongestCommandName + 2> kLengthStart = [] {
  std::array<std::size_t, kLongestCommandName + 2> start{};
  std::size_t position = 0;
  for (std::size_t length = 0; length <= kLongestCommandName + 1; ++length) {
    while (position < kCommandCount && kCommandTable[kByLength[position]].name.size() < length) {
      ++position;
    }
    start[length] = position;
  }
  return start;
}();

}  // namespace command_table_detail

// Exact, case-sensitive match of all bytes; allocates nothing. The index is into kCommandTable.
constexpr std::optional<std::size_t> find_command(std::string_view name) {
  using namespace command_table_detail;
  if (name.size() > kLongestCommandName) {
    return std::nullopt;
  }
  auto const* first = kByLength.data() + kLengthStart[name.size()];
  auto const* last = kByLength.data() + kLengthStart[name.size() + 1];
  auto const* found =
      std::lower_bound(first, last, name, [](std::size_t index, std::string_view wanted) { return kCommandTable[index].name < wanted; });
  if (found == last || kCommandTable[*found].name != name) {
    return std::nullopt;
  }
  return *found;
}

}  // namespace orv
