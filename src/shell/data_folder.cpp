/*
 * Locks the data folder before deleting or recovering anything in it; when the lock fails, ORV_TRY
 * returns that failure and the folder is left untouched.
 */
#include "shell/data_folder.h"

#include <memory>

#include "accounts/local_vault.h"
#include "host/app_handle.h"
#include "layout/data_folder_layout.h"
#include "support/data_folder_lock.h"
#include "support/files.h"
#include "workspace/staged_write.h"

namespace orv {

Status take_data_folder(AppHandle& app, std::filesystem::path const& folder) {
  auto lock = ORV_TRY(lock_data_folder(folder));
  // Moved into the managed state because a local lock would end with this function.
  app.state().manage(std::make_shared<DataFolderLock>(std::move(lock)));
  auto const started = staged_write_process_start();
  remove_stale_temporaries(folder, started);
  recover_staged_writes(folder, started);
  // Generated images are written there through the same temporaries.
  remove_stale_temporaries(DataFolderLayout(folder).generated_images(), started);
  LocalCredentialVault vault(DataFolderLayout(folder).credential_vault());
  vault_remove_stray_temporaries(vault);
  return ok();
}

}  // namespace orv
