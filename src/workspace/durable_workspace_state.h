#pragma once

namespace orv {

// The lock around the durable workspace state file; its fields come with the workspace subsystem.
struct DurableWorkspaceState {};

}  // namespace orv
