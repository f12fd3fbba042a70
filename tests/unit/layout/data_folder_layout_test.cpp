/*
 * Pins the path of each listed entry below the data folder, and how a layout is obtained from an
 * app. The first test builds a layout straight from a root and calls its accessors through a table
 * of member function pointers. The second starts from an app, where a missing data folder must
 * show up as an unresolved layout or an error and not as a path.
 */
#include "layout/data_folder_layout.h"

#include <gtest/gtest.h>

#include "host/app_handle.h"
#include "host/headless_app.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// These names are what earlier versions left on users' disks: a changed one strands the data stored under it.
TEST(DataFolderLayout, NamesEveryEntryOnTheDisk) {
  DataFolderLayout const layout("/data");
  struct Case {
    // A pointer to a const member function without arguments, so an accessor fits the table only
    // if it has exactly this form and returns its path by value.
    fs::path (DataFolderLayout::*entry)() const;
    char const* path;
  };
  // The expected paths are spelled out in full and not put together from shared parts, so a change
  // to a parent such as omp-home fails every row below it. A new accessor needs its own row. A
  // marker and its failures file carry the same version suffix, v1 for the omp sessions and v3 for
  // the codex sessions.
  for (auto const& [entry, path] : std::vector<Case>{
           {&DataFolderLayout::agent_home, "/data/omp-home"},
           {&DataFolderLayout::agent_sessions, "/data/omp-home/sessions"},
           {&DataFolderLayout::agent_skills, "/data/omp-home/skills"},
           {&DataFolderLayout::agent_blobs, "/data/omp-home/blobs"},
           {&DataFolderLayout::agent_models_config, "/data/omp-home/models.yml"},
           {&DataFolderLayout::agent_runtime_config, "/data/omp-home/config.yml"},
           {&DataFolderLayout::standalone_workspaces, "/data/omp-home/standalone-workspaces"},
           {&DataFolderLayout::codex_imported_sessions, "/data/omp-home/sessions/.codex-imported"},
           {&DataFolderLayout::codex_imported_workspaces, "/data/omp-home/standalone-workspaces/codex-imported"},
           {&DataFolderLayout::pi_extensions, "/data/pi-home/extensions"},
           {&DataFolderLayout::computer_use_socket, "/data/pi-computer-use/bridge.sock"},
           {&DataFolderLayout::credential_vault, "/data/local-credentials"},
           {&DataFolderLayout::provider_settings, "/data/provider-settings.json"},
           {&DataFolderLayout::models_catalog, "/data/models-catalog.json"},
           {&DataFolderLayout::goal_state, "/data/goal-state.json"},
           {&DataFolderLayout::durable_workspace_state, "/data/workspace-state-v1.json"},
           {&DataFolderLayout::skill_preferences, "/data/skill-preferences.json"},
           {&DataFolderLayout::main_window_state, "/data/window-state.json"},
           {&DataFolderLayout::github_plugin_settings, "/data/github-plugin.json"},
           {&DataFolderLayout::dingtalk_dws_settings, "/data/dingtalk-dws.json"},
           {&DataFolderLayout::dingtalk_dws_config, "/data/dingtalk-dws/config"},
           {&DataFolderLayout::dingtalk_dws_keychain, "/data/dingtalk-dws/keychain"},
           {&DataFolderLayout::generated_images, "/data/generated-images"},
           {&DataFolderLayout::recovery_images, "/data/recovery-images"},
           {&DataFolderLayout::legacy_codex_home, "/data/codex-home"},
           {&DataFolderLayout::legacy_interpreter_home, "/data/interpreter-home"},
           {&DataFolderLayout::legacy_codex_skills, "/data/codex-home/skills"},
           {&DataFolderLayout::legacy_skill_migration_marker, "/data/.orvendale-codex-skills-migrated-v1"},
           {&DataFolderLayout::omp_session_migration_marker, "/data/.orvendale-omp-sessions-migrated-v1"},
           {&DataFolderLayout::omp_session_migration_failures, "/data/.orvendale-omp-sessions-failures-v1"},
           {&DataFolderLayout::codex_session_migration_marker, "/data/.orvendale-codex-sessions-migrated-v3"},
           {&DataFolderLayout::codex_session_migration_failures, "/data/.orvendale-codex-sessions-failures-v3"},
       }) {
    // The parentheses around layout.*entry are required, because a call binds more tightly than
    // the .* operator.
    EXPECT_EQ((layout.*entry)(), fs::path(path));
  }
  // The agent home names the same entries wherever a task's home is given.
  EXPECT_EQ(layout.agent().extensions(), fs::path("/data/omp-home/extensions"));
  // Built directly from a home folder, the layout adds just the entry's name, with no omp-home in
  // between.
  EXPECT_EQ(AgentHomeLayout("/home").skills(), fs::path("/home/skills"));
}

TEST(DataFolderLayout, AnAppWithoutDataFolderIsUnresolved) {
  // Constructed without paths, the app has no data folder. DataFolderLayout::of still returns a
  // layout, which the caller has to ask whether it is resolved; resolve_data_folder turns the same
  // state into an error that cannot be overlooked.
  HeadlessApp unresolved;
  EXPECT_FALSE(DataFolderLayout::of(unresolved).resolved());
  EXPECT_EQ(resolve_data_folder(unresolved).error(), kUnknownPathText);

  HeadlessApp app(HeadlessApp::Paths{"/data", "/logs", "/resources"});
  auto const resolved = resolve_data_folder(app);
  // An ASSERT, because the next line dereferences the result, which is valid only when it holds a
  // layout.
  ASSERT_TRUE(resolved);
  // Shows that the root is the first of the three paths given, not the logs or resources folder.
  EXPECT_EQ(resolved->goal_state(), fs::path("/data/goal-state.json"));
}

}  // namespace
}  // namespace orv
