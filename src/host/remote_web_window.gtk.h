#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "host/app_handle.h"
#include "host/main_loop_queue.h"
#include "host/remote_web_window.h"
#include "support/result.h"

namespace orv {

// The GTK backend's windows of remote pages, by label. Each has its own ephemeral web context: nothing it
// stores outlives the window, and it shares no cookies, cache or scheme with the app windows. Created on the
// main thread once the toolkit runs; `app` carries work to the main thread.
class GtkRemoteWindows {
 public:
  GtkRemoteWindows(AppHandle& app, std::shared_ptr<MainLoopQueue> queue, std::string window_class);
  ~GtkRemoteWindows();
  GtkRemoteWindows(GtkRemoteWindows const&) = delete;
  GtkRemoteWindows& operator=(GtkRemoteWindows const&) = delete;

  Result<std::shared_ptr<RemoteWebWindow>> create(WindowOptions const& options, RemoteWindowHandlers handlers);
  std::shared_ptr<RemoteWebWindow> find(std::string_view label);

  struct Registry;

 private:
  std::shared_ptr<Registry> registry_;
};

// Tests only: remote windows built from now on accept this certificate (PEM) for `host`, so that a loopback
// HTTPS server with a certificate made by the test can stand in for a remote site. Shipped code never calls it.
void allow_remote_window_certificate_for_testing(std::string certificate_pem, std::string host);

}  // namespace orv
