#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

// A glob over window and web-view labels: "*" matches any run of characters, the empty run included;
// every other character matches itself, case-sensitively. Keeps its source text.
class LabelPattern {
 public:
  explicit LabelPattern(std::string source);
  std::string const& source() const { return source_; }
  bool matches(std::string_view label) const;

 private:
  std::string source_;
  std::vector<std::string> literals_;  // the runs between the stars
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

enum class GrantContext { Local, Remote };

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  GrantContext context = GrantContext::Local;
  std::optional<LabelPattern> remote_url_pattern;  // for remote grants
};

// Where a request comes from: a page the application serves itself, or any other page with its URL.
struct RequestOrigin {
  bool local = false;
  std::string url;
};

// The origins of the pages the application serves itself: its own URI schemes.
RequestOrigin classify_origin(std::string_view origin);

// The resolved capability set: which framework and plugin commands which windows may call.
struct CommandAccessTable {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  bool own_commands_governed = false;

  // The decision for one request; the failure is the text the call is rejected with.
  Status check(std::string_view window_label, std::string_view webview_label, RequestOrigin const& origin,
               std::string_view command) const;
};

// Built from constants: 110 commands granted to the windows "main" and "task-*", to local pages only.
CommandAccessTable build_command_access_table();
CommandAccessTable const& command_access_table();

// The access check that runs before any handler: `origin` is the calling page's origin ("app://localhost").
// Plugin commands ("plugin:window|close") need a grant; the program's own commands pass from local pages and
// are refused from any other.
Status check_command_access(std::string_view window_label, std::string_view origin, std::string_view command);

}  // namespace orv
