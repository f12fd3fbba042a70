/*
 * Decides whether a window may invoke a command. check_command_access classifies the calling
 * page's origin as local or remote and asks one shared table, built on first use from the list of
 * granted plugin commands. A grant applies when its context fits the origin and one of its label
 * patterns fits the window or web view. The program's own commands are not in the list: local
 * pages pass without a grant, and remote pages are refused because no grant is found.
 */
#include "context/capabilities.h"

#include <array>

#include <fmt/format.h>

namespace orv {

namespace {

// The app scheme of the interface and the `orvenvideo` scheme; their pages have the origin
// "<scheme>://localhost".
constexpr std::array kLocalOrigins = {std::string_view("app://localhost"), std::string_view("orvenvideo://localhost")};

// Holds views of string literals, so the names stay valid after the list itself is gone.
struct PluginGrants {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The granted framework and plugin commands, by plugin.
std::vector<PluginGrants> granted_commands() {
  return {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "framework_version"}},
      {"clipboard-manager", {"read_image", "write_image"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"notification", {"is_permission_granted", "notify", "register_listener", "request_permission"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "minimize", "monitor_from_point",
        "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging",
        "theme", "title", "toggle_maximize"}},
  };
}

// The framework's fetch of channel data answers its own streams and needs no grant.
constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// The origin is tested first, then the labels. One matching pattern from either list is enough,
// and a grant with two empty lists matches nothing. A remote grant without a URL pattern matches
// nothing either.
bool grant_matches(CommandGrant const& grant, std::string_view window_label, std::string_view webview_label,
                   RequestOrigin const& origin) {
  if (grant.context == GrantContext::Local) {
    if (!origin.local) {
      return false;
    }
  } else if (origin.local || !grant.remote_url_pattern || !grant.remote_url_pattern->matches(origin.url)) {
    return false;
  }
  for (LabelPattern const& pattern : grant.webview_patterns) {
    if (pattern.matches(webview_label)) {
      return true;
    }
  }
  for (LabelPattern const& pattern : grant.window_patterns) {
    if (pattern.matches(window_label)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Splits the source at its stars and keeps the non-empty runs: "task-*" gives the literal "task-"
// with only the trailing star set. Neighbouring stars add no empty literal, so "a**b" behaves like
// "a*b".
LabelPattern::LabelPattern(std::string source) : source_(std::move(source)) {
  std::string_view rest = source_;
  leading_star_ = rest.starts_with('*');
  trailing_star_ = rest.ends_with('*');
  while (!rest.empty()) {
    auto star = rest.find('*');
    if (star != 0) {
      literals_.emplace_back(rest.substr(0, star));
    }
    if (star == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(star + 1);
  }
}

bool LabelPattern::matches(std::string_view label) const {
  // Without literals the source is either empty, which matches only the empty label, or made of
  // stars alone, which matches every label.
  if (literals_.empty()) {
    return leading_star_ || label.empty();
  }
  std::size_t first = 0;
  std::size_t last = literals_.size();
  // Without a leading star the first literal is anchored at the start and cut off. "task-7"
  // against "task-*" leaves "7" for the trailing star, and "task-" itself matches too.
  if (!leading_star_) {
    if (!label.starts_with(literals_.front())) {
      return false;
    }
    label.remove_prefix(literals_.front().size());
    ++first;
  }
  if (!trailing_star_) {
    // The only literal was already used as the prefix, so nothing may remain: "main2" against
    // "main" leaves "2" and fails.
    if (first == last && !leading_star_) {
      return label.empty();  // a pattern without stars
    }
    // The suffix is tested on what the prefix left over, so the two cannot share characters:
    // "ab*b" does not match "ab".
    if (!label.ends_with(literals_.back())) {
      return false;
    }
    label.remove_suffix(literals_.back().size());
    --last;
  }
  // The middle literals, each at its leftmost place: greedy is enough for a '*'-only glob.
  for (std::size_t i = first; i < last; ++i) {
    auto at = label.find(literals_[i]);
    if (at == std::string_view::npos) {
      return false;
    }
    label.remove_prefix(at + literals_[i].size());
  }
  return true;
}

RequestOrigin classify_origin(std::string_view origin) {
  for (std::string_view local : kLocalOrigins) {
    if (origin == local) {
      return {.local = true, .url = std::string(origin)};
    }
  }
  return {.local = false, .url = std::string(origin)};
}

// The order of the tests is the rule. Own commands from local pages pass first unless they are
// governed, then the channel fetch passes, and only what remains is looked up in the grants.
Status CommandAccessTable::check(std::string_view window_label, std::string_view webview_label,
                                 RequestOrigin const& origin, std::string_view command) const {
  // True when at least one grant stored under the command matches. The maps compare with
  // std::less<>, so the view is looked up without building a string.
  auto has_match = [&](auto const& map) {
    auto it = map.find(command);
    if (it == map.end()) {
      return false;
    }
    for (CommandGrant const& grant : it->second) {
      if (grant_matches(grant, window_label, webview_label, origin)) {
        return true;
      }
    }
    return false;
  };
  bool const plugin_command = command.starts_with("plugin:");
  if (!plugin_command && origin.local && !own_commands_governed) {
    return ok();  // the dispatcher answers unknown names itself
  }
  // This stands before the lookup and does not ask for the origin, so the fetch passes from remote
  // pages as well, and an entry for it in denied would have no effect.
  if (plugin_command && command == kChannelFetchCommand) {
    return ok();
  }
  // A matching denial outweighs any number of grants, and a command without a matching grant is
  // refused. Both cases answer the same text, so the caller cannot tell them apart.
  if (has_match(denied) || !has_match(allowed)) {
    return fail(fmt::format("Command {} not allowed by ACL", command));
  }
  return ok();
}

// Fills only the allowed map; denied stays empty and own commands stay ungoverned, so with this
// table a plugin command depends on its grant alone.
CommandAccessTable build_command_access_table() {
  CommandAccessTable table;
  for (PluginGrants const& plugin : granted_commands()) {
    for (std::string_view command : plugin.commands) {
      CommandGrant grant;
      // "main" has no star and matches just that label, while "task-*" covers every label with
      // that prefix. The web-view patterns stay empty, so the window label decides.
      grant.window_patterns = {LabelPattern("main"), LabelPattern("task-*")};
      grant.context = GrantContext::Local;
      // The key must be spelled like the invoked command, for example "plugin:window|close", since
      // check looks up the full text.
      table.allowed[fmt::format("plugin:{}|{}", plugin.plugin, command)].push_back(std::move(grant));
    }
  }
  return table;
}

// A function-local static is initialized once even when several threads arrive together, and the
// table is const afterwards, so checks read it without a lock.
CommandAccessTable const& command_access_table() {
  static CommandAccessTable const table = build_command_access_table();
  return table;
}

Status check_command_access(std::string_view window_label, std::string_view origin, std::string_view command) {
  // The host's windows have one web view each, labelled like the window.
  return command_access_table().check(window_label, window_label, classify_origin(origin), command);
}

}  // namespace orv
