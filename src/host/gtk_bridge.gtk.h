#pragma once

// The bridge between a page and the core: one script message of a page becomes a command request that goes to
// the IPC thread, and its answer goes back to the page on the main thread.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/command_bridge.h"
#include "host/command_router.h"
#include "host/main_loop_queue.h"
#include "support/json.h"

namespace orv {

// JSON text for the page: a reply's value or an event's payload, compact (invalid UTF-8 replaced, bytes as
// arrays of numbers).
std::string bridge_json_text(Json const& value);
std::string bridge_json_text(OrderedJson const& value);

// Long texts of a window's coming calls, by upload id, piece by piece (main thread only). A new page drops them.
struct BridgeUploads {
  std::map<double, std::vector<CallText>> pieces;
  std::size_t held_bytes = 0;
};

// Where calls go: the IPC thread and its router; answers come back through the main loop's queue.
struct BridgeRoute {
  std::shared_ptr<MainLoopQueue> queue;
  CommandRouter const* router = nullptr;
  IpcThread* ipc = nullptr;
};

// One script message of an app window (main thread): the text "cmd\0json" (the usual call), {cmd, json,
// buffers}, {cmd, bytes}, or {piece, data} for a piece of a long text that a coming call names. `request` carries the window's label and page origin.
// Only sizes are checked and texts taken here, sizes before anything is copied; the arguments are read on the
// IPC thread or the command's worker, never on the main thread, except the short arguments of a cheap command
// that no earlier call is ahead of: it is answered here and now. The message is answered exactly once.
void receive_bridge_message(BridgeRoute const& route, CommandRequest request, BridgeUploads& uploads, JSCValue* value,
                            WebKitScriptMessageReply* reply);

}  // namespace orv
