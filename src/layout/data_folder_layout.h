#pragma once

#include <filesystem>
#include <utility>

#include "support/result.h"

namespace orv {

class AppHandle;

// The agent runtime's home and what the program itself reads and writes inside it, wherever the home is
// given: a task starts with the home its caller resolved.
class AgentHomeLayout {
 public:
  explicit AgentHomeLayout(std::filesystem::path home) : home_(std::move(home)) {}

  std::filesystem::path const& root() const { return home_; }
  std::filesystem::path sessions() const;               // sessions
  std::filesystem::path skills() const;                 // skills
  std::filesystem::path blobs() const;                  // blobs
  std::filesystem::path extensions() const;             // extensions
  std::filesystem::path models_config() const;          // models.yml
  std::filesystem::path runtime_config() const;         // config.yml
  std::filesystem::path standalone_workspaces() const;  // standalone-workspaces

 private:
  std::filesystem::path home_;
};

// Every folder and file of the application data folder, named here and nowhere else, so that a reader finds
// the whole folder in one place and no subsystem reaches into another's files by its own spelling of a name.
// Inside a folder that one subsystem owns (a skill, the task map of the standalone workspaces, an earlier
// program's home) the names stay with that subsystem. A plain value: it creates and checks nothing. The lock
// file is named by support/data_folder_lock.h, which takes the folder itself.
class DataFolderLayout {
 public:
  // An empty root is what the resolvers answer when no data folder can be determined; its paths are then
  // relative, so callers that must not use them check resolved() first.
  explicit DataFolderLayout(std::filesystem::path root) : root_(std::move(root)) {}
  // The layout of app.app_data_dir(), resolved or not.
  static DataFolderLayout of(AppHandle const& app);

  bool resolved() const { return !root_.empty(); }
  std::filesystem::path const& root() const { return root_; }

  // The agent runtime's home, and what the program itself reads and writes inside it.
  AgentHomeLayout agent() const;                        // omp-home
  std::filesystem::path agent_home() const;             // omp-home
  std::filesystem::path agent_sessions() const;         // omp-home/sessions
  std::filesystem::path agent_skills() const;           // omp-home/skills
  std::filesystem::path agent_blobs() const;            // omp-home/blobs
  std::filesystem::path agent_models_config() const;    // omp-home/models.yml
  std::filesystem::path agent_runtime_config() const;   // omp-home/config.yml
  std::filesystem::path standalone_workspaces() const;  // omp-home/standalone-workspaces
  // Where the start-up import of Codex sessions puts the converted sessions and their workspaces.
  std::filesystem::path codex_imported_sessions() const;    // omp-home/sessions/.codex-imported
  std::filesystem::path codex_imported_workspaces() const;  // omp-home/standalone-workspaces/codex-imported

  std::filesystem::path pi_extensions() const;        // pi-home/extensions
  std::filesystem::path computer_use_socket() const;  // pi-computer-use/bridge.sock

  // The program's own settings and state.
  std::filesystem::path credential_vault() const;         // local-credentials/
  std::filesystem::path provider_settings() const;        // provider-settings.json
  std::filesystem::path models_catalog() const;           // models-catalog.json
  std::filesystem::path goal_state() const;               // goal-state.json
  std::filesystem::path durable_workspace_state() const;  // workspace-state-v1.json
  std::filesystem::path skill_preferences() const;        // skill-preferences.json
  std::filesystem::path main_window_state() const;        // window-state.json
  std::filesystem::path github_plugin_settings() const;   // github-plugin.json
  std::filesystem::path dingtalk_dws_settings() const;    // dingtalk-dws.json
  std::filesystem::path dingtalk_dws_config() const;      // dingtalk-dws/config
  std::filesystem::path dingtalk_dws_keychain() const;    // dingtalk-dws/keychain
  std::filesystem::path generated_images() const;         // generated-images/
  std::filesystem::path recovery_images() const;          // recovery-images/

  // The homes of earlier programs that start-up migrates from, and the markers that say a migration is done
  // (and the failures it remembers, so that an unchanged file is not read again).
  std::filesystem::path legacy_codex_home() const;        // codex-home
  std::filesystem::path legacy_interpreter_home() const;  // interpreter-home
  std::filesystem::path legacy_codex_skills() const;      // codex-home/skills
  std::filesystem::path legacy_skill_migration_marker() const;
  std::filesystem::path omp_session_migration_marker() const;
  std::filesystem::path omp_session_migration_failures() const;
  std::filesystem::path codex_session_migration_marker() const;
  std::filesystem::path codex_session_migration_failures() const;

 private:
  std::filesystem::path root_;
};

// The layout of the application's data folder; "unknown path" (kUnknownPathText) when it has none.
Result<DataFolderLayout> resolve_data_folder(AppHandle const& app);

}  // namespace orv
