#include "shell/open_targets.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "shell/command_dispatcher.h"
#include "shell/run_events.h"

namespace orv {
namespace fs = std::filesystem;
namespace {

// --- Text helpers: Unicode White_Space trimming and lossy UTF-8, for arguments that may be any bytes. ---

// Decodes one UTF-8 scalar at `offset`; nothing (and no advance) for an invalid sequence.
std::optional<char32_t> decode_scalar(std::string_view text, std::size_t& offset) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(offset);
  if (lead < 0x80) {
    ++offset;
    return lead;
  }
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || offset + length > text.size()) {
    return std::nullopt;
  }
  char32_t scalar = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(offset + i);
    if ((next & 0xC0) != 0x80) {
      return std::nullopt;
    }
    scalar = (scalar << 6) | (next & 0x3F);
  }
  bool overlong = (length == 3 && scalar < 0x800) || (length == 4 && scalar < 0x10000);
  if (overlong || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    return std::nullopt;
  }
  offset += length;
  return scalar;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto c = decode_scalar(text, next);
    if (!c || !is_white_space(*c)) {
      break;
    }
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    auto c = decode_scalar(text, at);
    if (!c) {
      ++at;
      end = at;
    } else if (!is_white_space(*c)) {
      end = at;
    }
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!decode_scalar(text, at)) {
      return false;
    }
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t start = at;
    if (decode_scalar(text, at)) {
      out.append(text.substr(start, at - start));
    } else {
      out.append("\xEF\xBF\xBD");
      ++at;
    }
  }
  return out;
}

// --- URLs ---

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The scheme of text that begins like an absolute URL ("x:", letters, digits, "+", "-", "."), lowercased.
std::optional<std::string> url_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text[0])) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') {
      std::string scheme(text.substr(0, i));
      for (auto& letter : scheme) {
        letter = ascii_lower(letter);
      }
      return scheme;
    }
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Strict: every "%" starts two hex digits; the result is UTF-8 without NUL.
std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (out.find('\0') != std::string::npos || !is_valid_utf8(out)) {
    return std::nullopt;
  }
  return out;
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignore_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignore_case(segment, ".%2e") || equals_ignore_case(segment, "%2e.") ||
         equals_ignore_case(segment, "%2e%2e");
}

bool is_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// The local path of a `file:` URL (tabs and newlines already removed). Nothing for a URL that names
// another host than this machine (no host or "localhost"), and for a segment that does not decode: a launch
// argument never makes the program contact a remote host.
std::optional<fs::path> file_url_to_path(std::string_view url) {
  std::string rest(url.substr(url.find(':') + 1));
  for (auto& c : rest) {
    if (c == '\\') {
      c = '/';  // a special scheme reads backslashes as slashes
    }
  }
  rest.resize(std::min(rest.size(), rest.find_first_of("?#")));

  std::string_view path = rest;
  if (path.starts_with("//")) {
    auto authority_end = std::min(path.size(), path.find('/', 2));
    std::string_view authority = path.substr(2, authority_end - 2);
    if (is_drive_letter(authority)) {
      path.remove_prefix(1);  // "file://C:/x" is the path "/C:/x"
    } else {
      auto host = percent_decode_strict(authority);
      if (!host) {
        return std::nullopt;
      }
      for (auto& c : *host) {
        c = ascii_lower(c);
      }
      if (!host->empty() && *host != "localhost") {
        return std::nullopt;
      }
      path.remove_prefix(2 + authority.size());
    }
  }

  std::vector<std::string_view> segments;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
    }
    auto end = path.find('/');
    auto segment = path.substr(0, end);
    path.remove_prefix(end == std::string_view::npos ? path.size() : end);
    if (is_double_dot(segment)) {
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!is_single_dot(segment)) {
      segments.push_back(segment);
    }
  }

  std::string local = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto decoded = percent_decode_strict(segments[i]);
    if (!decoded) {
      return std::nullopt;
    }
    if (i > 0) {
      local.push_back('/');
    }
    local.append(*decoded);
  }
  return fs::path(local);
}

fs::path current_folder_or_dot() {
  std::error_code error;
  auto current = fs::current_path(error);
  return error ? fs::path(".") : current;
}

}  // namespace

std::optional<std::string> parse_open_target(std::string_view argument, fs::path const& base) {
  auto trimmed = trim_white_space(argument);
  if (trimmed.empty() || trimmed.front() == '-') {
    return std::nullopt;
  }

  fs::path path;
  std::string url;  // URL readers drop tabs and newlines anywhere in the text
  for (char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') {
      url.push_back(c);
    }
  }
  auto scheme = url_scheme(url);
  if (scheme == "file") {
    auto local = file_url_to_path(url);
    if (!local) {
      return std::nullopt;
    }
    path = std::move(*local);
  } else if (scheme && trimmed.find("://") != std::string_view::npos) {
    return std::nullopt;  // web and custom-scheme links are never targets
  } else {
    path = fs::path(std::string(trimmed));
  }

  if (path.is_relative()) {
    path = base / path;
  }
  std::error_code error;
  auto status = fs::status(path, error);
  bool exists = !error && fs::exists(status);
  if (exists) {
    auto canonical = fs::canonical(path, error);
    if (!error) {
      path = std::move(canonical);
    }
    if (!fs::is_directory(status)) {
      path = path.parent_path();
      if (path.empty()) {
        return std::nullopt;
      }
    }
  }
  return utf8_lossy(path.native());
}

std::vector<std::string> enqueue_open_targets(PendingOpenTargets& state, std::span<std::string const> arguments, fs::path const& base) {
  auto data = state.data.lock_ignoring_poison();
  std::vector<std::string> emit;
  auto contains = [](std::vector<std::string> const& list, std::string const& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    auto target = parse_open_target(arguments[i], base);
    if (!target) {
      continue;
    }
    if (data->frontend_ready) {
      if (!contains(emit, *target)) {
        emit.push_back(std::move(*target));
      }
      continue;
    }
    if (contains(data->queue, *target)) {
      continue;
    }
    if (data->queue.size() >= kMaxPendingOpenTargets) {
      fmt::print(stderr, "external open target queue is full, queueing skipped: {}\n", *target);
      continue;
    }
    data->queue.push_back(*target);
    emit.push_back(std::move(*target));
  }
  return emit;
}

void queue_launch_open_targets(PendingOpenTargets& state, std::span<std::string const> arguments) {
  enqueue_open_targets(state, arguments, current_folder_or_dot());
}

void handle_second_instance(AppHandle& app, std::span<std::string const> arguments, std::string_view working_folder) {
  auto base = working_folder.empty() ? current_folder_or_dot() : fs::path(std::string(working_folder));
  if (auto state = app.state().try_get<PendingOpenTargets>()) {
    auto emit = enqueue_open_targets(*state, arguments, base);
    if (!emit.empty()) {
      app.emit(kOpenTargetsEvent, Json(std::move(emit)));
    }
  }
  focus_main_window(app);
}

std::vector<std::string> take_pending_open_targets(PendingOpenTargets& state) {
  auto data = state.data.lock_ignoring_poison();
  data->frontend_ready = true;
  return std::exchange(data->queue, {});
}

void reset_frontend_ready(PendingOpenTargets& state) { state.data.lock_ignoring_poison()->frontend_ready = false; }

void on_main_page_load_started(AppHandle& app) {
  if (auto state = app.state().try_get<PendingOpenTargets>()) {
    reset_frontend_ready(*state);
  }
}

void register_open_target_commands(CommandHandlers& handlers) {
  handlers.set("take_pending_open_targets", [](CommandCall& call) -> Result<Json> {
    auto state = call.state<PendingOpenTargets>("state");
    if (!state) {
      return fail(state.error());
    }
    return Json(take_pending_open_targets(**state));
  });
}

}  // namespace orv
