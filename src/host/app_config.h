#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/asset_source.h"
#include "support/json.h"
#include "support/result.h"

namespace orv {

// A semantic version (semver.org 2.0.0).
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the "-"
  std::string build;        // without the "+"

  std::string to_string() const;
  friend bool operator==(SemanticVersion const&, SemanticVersion const&) = default;
};
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string product_name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the short package name
};

enum class TitleBarStyle { Visible = 0, Transparent = 1, Overlay = 2 };

// One window entry of the configuration. Only what this platform can honour; the rest keeps the
// framework's behaviour at its default.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  bool create = true;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool resizable = true;
  bool transparent = false;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<std::pair<double, double>> traffic_light_position;
  bool hidden_title = false;
  bool drag_drop_enabled = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // the bundle identifier; also the application id and window class here
  std::vector<WindowConfig> windows;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_binaries;
  bool enable_gtk_app_id = true;
  // Plugin settings by plugin name ("updater" → {"endpoints": [...], "pubkey": ...}); read by the plugins
  // when the application is built.
  std::map<std::string, Json> plugins;
};

// 32 × 32, 8-bit RGBA, row by row.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the framework builds the application from. Built once at start, read-only afterwards.
using CommandAccessCheck =
    std::function<Status(std::string_view window_label, std::string_view origin, std::string_view command)>;

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;
  std::shared_ptr<AssetSource const> assets;
  // The capability set: whether a window may call a command from a page of the given origin. Empty: only the
  // router's own local-origin rule applies.
  CommandAccessCheck command_access;
};

}  // namespace orv
