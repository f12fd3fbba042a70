#pragma once

namespace orv {

// The browser-control requests of the task threads; its fields come with the agent runtime.
struct BrowserControlState {};

}  // namespace orv
