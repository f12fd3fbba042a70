/*
 * Assembles the application context from constants and build settings. The main window is only
 * described here, and the asset source and the access check are handed over for later use, so no
 * page is served and no command is checked while this runs. The version text is the one value that
 * is validated, and a text that does not parse ends in a panic.
 */
#include "context/app_context.h"

#include "context/app_scheme.h"
#include "context/capabilities.h"
#include "support/panic.h"
#include "build_settings.h"

namespace orv {
namespace {

WindowConfig main_window_config() {
  WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.url = "index.html";
  window.create = false;  // the setup hook creates it
  window.title = std::string(kProductName);
  window.width = 1180;
  window.height = 720;
  window.min_width = 1024;
  window.min_height = 650;
  window.center = true;
  window.transparent = true;
  window.title_bar_style = TitleBarStyle::Overlay;
  window.traffic_light_position = std::pair{14.0, 26.0};
  window.hidden_title = true;
  return window;
}

}  // namespace

AppContext generate_context() {
  AppContext context;
  AppConfig& config = context.config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersionText);
  config.identifier = std::string(kBundleIdentifier);
  config.windows = {main_window_config()};
  config.dev_url = "http://localhost:1420/";
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.external_binaries = {"binaries/whisper-cli"};
  config.enable_gtk_app_id = true;
  // The feed and key of the build; the start refuses any other feed (see shell/update_source.h).
  config.plugins["updater"] = Json{{"endpoints", Json::array({build_settings::kUpdaterEndpoint})},
                                   {"pubkey", build_settings::kUpdaterPubkey}};

  // The package takes the parsed version while config.version keeps the text; both come from
  // kVersionText, so they cannot differ.
  auto version = parse_semantic_version(kVersionText);
  if (!version) {
    panic(version.error());
  }
  context.package = PackageInfo{.product_name = std::string(kProductName),
                                .version = *version,
                                .authors = "Orvendale Team",
                                .description = "Orvendale 跨平台 AI 代码工作台",
                                .crate_name = "orvendale"};
  context.default_window_icon = default_window_icon();
  // The source keeps a reference to the built-in assets, not a copy, so that table has to outlive
  // the context's use of it.
  context.assets = interface_asset_source();
  // Stores the function without calling it; the grant table behind it is built when
  // command_access_table first runs.
  context.command_access = check_command_access;
  return context;
}

}  // namespace orv
