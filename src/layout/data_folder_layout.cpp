/*
 * Derives where each stored item lives by joining fixed names onto one root path, without touching
 * the disk. DataFolderLayout holds the root of the data folder; its agent getters build an
 * AgentHomeLayout over the agent's subfolder and ask that for the path, so both classes agree on
 * the names they share. Paths are computed afresh at each call and the root is the only state.
 * DataFolderLayout::of hands back a layout even when the root is empty, while resolve_data_folder
 * turns that case into an error.
 */
#include "layout/data_folder_layout.h"

#include <string>
#include <string_view>

#include "host/app_handle.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// These names are on users' disks: renaming one loses what is stored under it.
constexpr std::string_view kAgentHome = "omp-home";
// Names only the folder that holds config and keychain. The settings file dingtalk-dws.json sits
// beside that folder and spells its name out, so a change here would move the two subfolders and
// leave the settings file behind.
constexpr std::string_view kDingTalkDws = "dingtalk-dws";
constexpr std::string_view kLegacyCodexHome = "codex-home";

}  // namespace

DataFolderLayout DataFolderLayout::of(AppHandle const& app) { return DataFolderLayout(app.app_data_dir()); }

fs::path AgentHomeLayout::sessions() const { return home_ / "sessions"; }
fs::path AgentHomeLayout::skills() const { return home_ / "skills"; }
fs::path AgentHomeLayout::blobs() const { return home_ / "blobs"; }
fs::path AgentHomeLayout::extensions() const { return home_ / "extensions"; }
fs::path AgentHomeLayout::models_config() const { return home_ / "models.yml"; }
fs::path AgentHomeLayout::runtime_config() const { return home_ / "config.yml"; }
fs::path AgentHomeLayout::standalone_workspaces() const { return home_ / "standalone-workspaces"; }

AgentHomeLayout DataFolderLayout::agent() const { return AgentHomeLayout(agent_home()); }
// The one join of root and agent home: a root of /d gives /d/omp-home, and agent() passes that on
// to the getters that go through it.
fs::path DataFolderLayout::agent_home() const { return root_ / kAgentHome; }
fs::path DataFolderLayout::agent_sessions() const { return agent().sessions(); }
fs::path DataFolderLayout::agent_skills() const { return agent().skills(); }
fs::path DataFolderLayout::agent_blobs() const { return agent().blobs(); }
fs::path DataFolderLayout::agent_models_config() const { return agent().models_config(); }
fs::path DataFolderLayout::agent_runtime_config() const { return agent().runtime_config(); }
fs::path DataFolderLayout::standalone_workspaces() const { return agent().standalone_workspaces(); }
// Built on agent_sessions(), so it follows that folder if it moves. The leading dot belongs to
// this name; the matching workspaces folder is plain codex-imported.
fs::path DataFolderLayout::codex_imported_sessions() const { return agent_sessions() / ".codex-imported"; }
fs::path DataFolderLayout::codex_imported_workspaces() const { return standalone_workspaces() / "codex-imported"; }

fs::path DataFolderLayout::pi_extensions() const { return root_ / "pi-home" / "extensions"; }
fs::path DataFolderLayout::computer_use_socket() const { return root_ / "pi-computer-use" / "bridge.sock"; }

fs::path DataFolderLayout::credential_vault() const { return root_ / "local-credentials"; }
fs::path DataFolderLayout::provider_settings() const { return root_ / "provider-settings.json"; }
fs::path DataFolderLayout::models_catalog() const { return root_ / "models-catalog.json"; }
fs::path DataFolderLayout::goal_state() const { return root_ / "goal-state.json"; }
fs::path DataFolderLayout::durable_workspace_state() const { return root_ / "workspace-state-v1.json"; }
fs::path DataFolderLayout::skill_preferences() const { return root_ / "skill-preferences.json"; }
fs::path DataFolderLayout::main_window_state() const { return root_ / "window-state.json"; }
fs::path DataFolderLayout::github_plugin_settings() const { return root_ / "github-plugin.json"; }
fs::path DataFolderLayout::dingtalk_dws_settings() const { return root_ / "dingtalk-dws.json"; }
fs::path DataFolderLayout::dingtalk_dws_config() const { return root_ / kDingTalkDws / "config"; }
fs::path DataFolderLayout::dingtalk_dws_keychain() const { return root_ / kDingTalkDws / "keychain"; }
fs::path DataFolderLayout::generated_images() const { return root_ / "generated-images"; }
fs::path DataFolderLayout::recovery_images() const { return root_ / "recovery-images"; }

fs::path DataFolderLayout::legacy_codex_home() const { return root_ / kLegacyCodexHome; }
fs::path DataFolderLayout::legacy_interpreter_home() const { return root_ / "interpreter-home"; }
fs::path DataFolderLayout::legacy_codex_skills() const { return legacy_codex_home() / "skills"; }
fs::path DataFolderLayout::legacy_skill_migration_marker() const {
  return root_ / ".orvendale-codex-skills-migrated-v1";
}
fs::path DataFolderLayout::omp_session_migration_marker() const {
  return root_ / ".orvendale-omp-sessions-migrated-v1";
}
fs::path DataFolderLayout::omp_session_migration_failures() const {
  return root_ / ".orvendale-omp-sessions-failures-v1";
}
fs::path DataFolderLayout::codex_session_migration_marker() const {
  // The version is part of the file name. Raising it makes a marker left under the earlier name go
  // unseen, so a migration already done would count as not done; the failures file carries the
  // same v3.
  return root_ / ".orvendale-codex-sessions-migrated-v3";
}
fs::path DataFolderLayout::codex_session_migration_failures() const {
  return root_ / ".orvendale-codex-sessions-failures-v3";
}

Result<DataFolderLayout> resolve_data_folder(AppHandle const& app) {
  auto layout = DataFolderLayout::of(app);
  // Without this check an empty root would pass through, and a getter would answer a relative path
  // such as omp-home/sessions, which the system resolves against the current working directory.
  if (!layout.resolved()) return fail(std::string(kUnknownPathText));
  return layout;
}

}  // namespace orv
