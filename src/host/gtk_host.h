#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "host/app_builder.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// The GTK 3 + WebKitGTK host. `argc`/`argv` are the process's own (kept for the hand-over and restarts).
std::unique_ptr<AppBuilder> make_gtk_app_builder(int argc, char** argv);

// For tests that drive the page of a real window; the program itself never calls it, and nothing reaches it
// from a page or another process. Runs `body` as the body of an async function in the page of the window
// labelled `label` (`return` gives the result; `await` works) and waits up to `timeout` for it. The result
// comes back as JSON (undefined as null); a thrown error, a missing window or the timeout as a failure.
// `app` must be the GTK host's handle, and the caller must not be on the main thread.
Result<Json> evaluate_in_window_for_testing(AppHandle& app, std::string_view label, std::string_view body,
                                           std::chrono::milliseconds timeout);

// For tests of the media permissions under a virtual display, which has no capture devices: app windows
// built from now on see WebKit's mock microphone and camera. The program itself never calls it.
void use_mock_capture_devices_for_testing();

// For tests of pages that pick files: the next file dialog of the "dialog" plugin answers `path` at once, as if
// the user had chosen it, without showing. Each call answers one dialog, in order. The program never calls it.
void answer_next_file_dialog_for_testing(std::string path);

}  // namespace orv
