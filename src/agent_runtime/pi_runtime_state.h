#pragma once

namespace orv {

// The registry of running agent runtime processes; its fields come with the agent runtime.
struct PiRuntimeState {};

}  // namespace orv
