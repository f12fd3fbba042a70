/*
 * Decides which community service addresses may be requested. community_base_url validates the
 * configured text, and community_request_url joins a path to it, parses the result and compares
 * the parsed path with a fixed set of addresses. Pieces in id positions go through
 * is_valid_community_id and queries through is_allowed_posts_query. The one piece of shared state
 * is the base URL override, which is read and written under its mutex.
 */
#include "account_service/community_address.h"

#include <array>
#include <mutex>
#include <vector>

#include "build_settings.h"
#include "support/form_urlencoded.h"
#include "support/text.h"
#include "support/url.h"

namespace orv {
namespace {

constexpr std::size_t kMaxIdCharacters = 128;
constexpr std::size_t kMaxSearchCharacters = 40;
constexpr std::string_view kPostsPath = "/api/community/posts";

struct BaseUrlOverride {
  std::mutex mutex;
  std::optional<std::string> base_url;
};

BaseUrlOverride& base_url_override() {
  // Created on first use and never deleted, so the mutex remains usable even while other static
  // objects are being destroyed at exit.
  static auto* cell = new BaseUrlOverride;
  return *cell;
}

std::string configured_base_url() {
  auto& cell = base_url_override();
  std::lock_guard lock(cell.mutex);
  // The returned string is a copy made while the lock is held, so a later override cannot change
  // it under the caller.
  return cell.base_url.value_or(std::string(build_settings::kCommunityServiceBaseUrl));
}

// The pieces are views into path and live no longer than its text. "/api//me/" gives "api" and
// "me".
std::vector<std::string_view> non_empty_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end > start) {
      pieces.push_back(path.substr(start, end - start));
    }
    // When no slash is left, end is path.size(), so start becomes one more than the size and the
    // loop ends.
    start = end + 1;
  }
  return pieces;
}

// The addresses of posts and replies: literal pieces, and "{id}" for a piece that must pass the id rule.
// Empty pieces (a doubled or trailing "/") are not counted.
bool matches_id_shape(std::vector<std::string_view> const& pieces) {
  static constexpr std::string_view kId = "{id}";
  // Rows shorter than seven pieces are filled up with empty views, and the first empty view marks
  // the end of a shape.
  static constexpr std::array<std::array<std::string_view, 7>, 5> kShapes = {{
      {"api", "community", "posts", kId},
      {"api", "community", "posts", kId, "replies"},
      {"api", "community", "posts", kId, "like"},
      {"api", "community", "posts", kId, "replies", kId},
      {"api", "community", "posts", kId, "replies", kId, "like"},
  }};
  for (auto const& shape : kShapes) {
    std::size_t length = 0;
    while (length < shape.size() && !shape[length].empty()) {
      ++length;
    }
    // The count must match exactly, so the shape of a single post does not accept a path that
    // continues after the id.
    if (pieces.size() != length) {
      continue;
    }
    bool matched = true;
    for (std::size_t i = 0; i < length && matched; ++i) {
      matched = shape[i] == kId ? is_valid_community_id(pieces[i]) : pieces[i] == shape[i];
    }
    if (matched) {
      return true;
    }
  }
  return false;
}

bool is_allowed_posts_query(std::string_view query) {
  // Each pair is checked, repeated keys included, and one unknown key refuses the whole query.
  for (auto const& [key, value] : form_urlencoded_parse(query)) {
    if (key == "kind") {
      if (value != "bug" && value != "help" && value != "discussion") {
        return false;
      }
    } else if (key == "q") {
      // The limit counts characters rather than bytes: 40 Chinese characters of three UTF-8 bytes
      // each still pass.
      auto const characters = count_scalar_values(value);
      if (characters < 1 || characters > kMaxSearchCharacters) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> community_base_url() {
  // The string needs a name of its own because text and base below are views into it.
  auto const configured = configured_base_url();
  auto const text = trim_unicode_whitespace(configured);
  auto const url = Url::parse(text);
  if (!url) {
    return fail(std::string(kCommunityBaseUrlInvalidText));
  }
  bool const secure = url->scheme() == "https" ||
                      (url->scheme() == "http" && (url->host() == "localhost" || url->host() == "127.0.0.1"));
  if (!secure || url->query() || url->fragment()) {
    return fail(std::string(kCommunityBaseUrlInsecureText));
  }
  auto base = text;
  // The request path brings its own leading slash, so a slash kept here would be doubled in the
  // joined URL.
  while (!base.empty() && base.back() == '/') {
    base.remove_suffix(1);
  }
  return std::string(base);
}

bool is_valid_community_id(std::string_view piece) {
  // The rules apply to the decoded text, so "%2e%2e" is refused as ".." and "a%2Fb" for its slash.
  auto const decoded = percent_decode_strict(piece);
  if (!decoded || !is_valid_utf8(*decoded)) {
    return false;
  }
  if (decoded->empty() || *decoded == "." || *decoded == "..") {
    return false;
  }
  // The length 3 is given explicitly because a view made from the bare literal would stop at the
  // NUL and leave it out of the set.
  if (decoded->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return false;
  }
  return count_scalar_values(*decoded) <= kMaxIdCharacters;
}

Result<std::string> community_request_url(std::string_view base, std::string_view path) {
  // Without a leading slash the path would run on from the end of the base, where it could
  // lengthen the host name.
  if (!path.starts_with('/')) {
    return fail(std::string(kCommunityPathInvalidText));
  }
  std::string joined(base);
  joined += path;
  auto const url = Url::parse(joined);
  if (!url) {
    return fail(std::string(kCommunityPathInvalidText));
  }
  // The parser's path is checked instead of the caller's text because href(), which is returned at
  // the end, is the parser's form as well.
  auto const url_path = url->path();
  bool const whole_path_allowed =
      url_path == "/api/community/overview" || url_path == "/api/community/me" || url_path == kPostsPath;
  bool const allowed = whole_path_allowed || matches_id_shape(non_empty_pieces(url_path));
  // Only the posts list takes a query; elsewhere even an empty one after "?" is refused.
  if (auto const& query = url->query()) {
    if (url_path != kPostsPath || !is_allowed_posts_query(*query)) {
      return fail(std::string(kCommunityPathUnsupportedText));
    }
  }
  if (!allowed) {
    return fail(std::string(kCommunityPathUnsupportedText));
  }
  return url->href();
}

void set_community_base_url_for_testing(std::optional<std::string> base_url) {
  auto& cell = base_url_override();
  std::lock_guard lock(cell.mutex);
  cell.base_url = std::move(base_url);
}

}  // namespace orv
