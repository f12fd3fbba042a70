#pragma once

namespace orv {

// Folders waiting for the interface's first pull; its fields come with the open-targets module.
struct PendingOpenTargets {};

}  // namespace orv
