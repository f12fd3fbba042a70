#pragma once

#include <filesystem>

#include "support/result.h"

namespace orv {

class AppHandle;

// Takes the application data folder for this process (lock_data_folder; the lock is kept among the managed
// state for the whole run) and then tidies what a crash left in it: temporaries of atomic writes, staged
// writes cut short (also in the generated-images folder), temporaries of the credential vault. Only after
// the lock: no other process can be writing there. The failure is the lock's text.
Status take_data_folder(AppHandle& app, std::filesystem::path const& folder);

}  // namespace orv
