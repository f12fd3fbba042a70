#pragma once

#include <array>
#include <string_view>

namespace orv {

class CommandHandlers;

// Commands whose owning subsystem is not part of the program yet; each answers "该功能尚未实现". A subsystem
// that lands plugs its commands in through register_all_commands and takes its names off this list (a test
// keeps the two in step).
//
// Six of them have arguments and replies fixed by the dispatcher's contract, which their owners follow:
//   save_text_file: destination text, contents text -> null
//   cancel_generated_skill_install: threadId text, callId optional text -> null
//   provider_reset_damaged_credentials: confirmed boolean -> null
//   provider_clear_model_session: no arguments -> null
//   dingtalk_dws_get, github_plugin_get: no arguments -> their connector record, never an error
inline constexpr auto kCommandsAwaitingOwner = std::to_array<std::string_view>({
    "extract_reference_text",
    "import_reference_files",
    "load_workspace_image",
    "open_task_folder",
    "open_workspace_file",
    "save_text_file",
    "save_workspace_file_copy",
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
    "generate_image",
    "design_image_generate",
    "design_reference_upload",
    "design_storyboard_complete",
    "design_video_cancel",
    "design_video_create",
    "design_video_query",
});

// Fills the slots of every subsystem that is part of the program.
void register_all_commands(CommandHandlers& handlers);

}  // namespace orv
