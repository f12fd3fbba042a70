/*
 * Turns requests for registered videos into HTTP-style replies, one byte range at a time.
 * serve_video_source_request resolves the token, parses the range, opens the file and then reads
 * the bytes or hands the open file to the caller, as the options say. handle_video_scheme answers
 * preflights at once and posts video requests to the blocking pool, where the result passes
 * through to_scheme_response. The lookup copies the entry out of the shared registry, so file work
 * runs without the registry lock.
 */
#include "media/video_scheme.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host/app_handle.h"
#include "media/video_sources.h"
#include "support/files.h"
#include "support/thread_pool.h"

namespace orv {
namespace {

VideoResponse plain_reply(int status, bool cross_origin = true) {
  VideoResponse reply{status, {{"Content-Type", "text/plain"}}, {}};
  if (cross_origin) reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return reply;
}

VideoResponse range_not_satisfiable(std::uint64_t size) {
  return VideoResponse{416, {{"Content-Range", fmt::format("bytes */{}", size)}}, {}};
}

std::string_view token_of(std::string_view path) {
  // The query goes first, because a slash in front of it is not yet trailing: "/abc/?t=1" becomes
  // "/abc/" and then "abc".
  if (auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// Visible ASCII and horizontal tab only; anything else makes the header count as absent.
bool is_visible_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// An optional single "+", then one or more digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_range_number(std::string_view text) {
  // std::from_chars takes no leading plus, so it is removed here; a second one fails the digit
  // check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// Resolves the first range of the header against the file size, then shortens it to `cap` bytes; a
// cap of 0 means no limit. With size 1000 and cap 100, "bytes=200-" gives 200 to 299 and
// "bytes=-50" gives 950 to 999.
std::optional<ByteRange> parse_range(std::string_view text, std::uint64_t size, std::uint64_t cap) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  text = text.substr(0, text.find(','));
  auto const dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view const first = text.substr(0, dash);
  std::string_view const second = text.substr(dash + 1);

  ByteRange range;
  if (!first.empty()) {
    auto start = parse_range_number(first);
    // This also refuses any start when the size is 0, so size - 1 below cannot wrap.
    if (!start || *start >= size) return std::nullopt;
    range.start = *start;
    range.end = size - 1;
    if (!second.empty()) {
      auto last = parse_range_number(second);
      if (!last) return std::nullopt;
      // An end past the file is clamped: "bytes=900-5000" of 1000 bytes ends at 999.
      range.end = std::min(*last, size - 1);
      if (range.end < range.start) return std::nullopt;
    }
  } else {
    if (second.empty()) return std::nullopt;
    auto suffix = parse_range_number(second);
    if (!suffix || *suffix == 0 || size == 0) return std::nullopt;
    range.start = *suffix <= size ? size - *suffix : 0;
    range.end = size - 1;
  }
  // Compares distances instead of computing start + cap first, which could overflow for a large
  // cap.
  if (cap != 0 && cap - 1 < range.end - range.start) range.end = range.start + (cap - 1);
  return range;
}

}  // namespace

VideoResponse serve_video_source_request(VideoSourceState& state, std::string_view method, std::string_view path,
                                         std::optional<std::string_view> range_header, VideoServeOptions const& options) {
  bool const cross_origin = options.cross_origin;
  auto entry = lookup_video_source(token_of(path), state);
  if (!entry) return plain_reply(404, cross_origin);

  // HEAD answers with the type and size from registration and does not open the file.
  if (method == "HEAD") {
    VideoResponse reply{200,
                        {{"Content-Type", entry->mime_type},
                         {"Content-Length", std::to_string(entry->size)},
                         {"Accept-Ranges", "bytes"}},
                        {}};
    if (cross_origin) reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return reply;
  }

  // A header with unprintable bytes falls back to this open range, while a printable but unusable
  // one ends in the 416 below.
  std::string_view text = "bytes=0-";
  if (range_header && is_visible_header_text(*range_header)) text = *range_header;
  auto range = parse_range(text, entry->size, options.max_reply_bytes);
  if (!range) return range_not_satisfiable(entry->size);

  // Both ends are inclusive, hence the + 1: 0 to 1048575 is 1048576 bytes.
  std::uint64_t const length = range->end - range->start + 1;
  // O_NONBLOCK keeps the open from waiting for a writer if the path now names a FIFO.
  UniqueFd file(::open(entry->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return plain_reply(errno == ENOENT ? 404 : 500, cross_origin);
  // A file that has become shorter than registered cannot give the range the head would promise: the
  // answer is 500 before any head, not a 206 cut short.
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return plain_reply(500, cross_origin);
  if (static_cast<std::uint64_t>(opened.st_size) < range->end + 1) return plain_reply(500, cross_origin);
  // Stays empty when the caller streams the range itself, and the read loop is then skipped.
  std::string body(options.read_body ? length : 0, '\0');
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t const count =
        ::pread(file.get(), body.data() + done, body.size() - done, static_cast<off_t>(range->start + done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return plain_reply(errno == ENOENT ? 404 : 500, cross_origin);
    if (count == 0) return plain_reply(500, cross_origin);  // the file has become shorter than registered
    done += static_cast<std::size_t>(count);
  }
  // Reached only after the checks above, so an error reply leaves body_source untouched.
  if (!options.read_body && options.body_source != nullptr) {
    *options.body_source = VideoBodySource{std::move(file), range->start, length};
  }
  VideoResponse reply{206,
                      {{"Content-Type", entry->mime_type},
                       {"Content-Length", std::to_string(length)},
                       {"Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end, entry->size)},
                       {"Accept-Ranges", "bytes"}},
                      std::move(body)};
  if (cross_origin) reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return reply;
}

SchemeResponse to_scheme_response(VideoResponse response) {
  SchemeResponse answer;
  answer.status = response.status;
  // A 416 reply has no Content-Type, so the field is emptied first and set only if the loop finds
  // one.
  answer.content_type.clear();
  for (auto& [name, value] : response.headers) {
    if (name == "Content-Type") {
      answer.content_type = value;
    } else {
      answer.ordered_headers.emplace_back(std::move(name), std::move(value));
    }
  }
  // Scripts of another origin cannot read Content-Range unless it is exposed by name.
  if (answer.status == 206) answer.ordered_headers.emplace_back("Access-Control-Expose-Headers", "Content-Range");
  answer.body = std::move(response.body);
  return answer;
}

SchemeResponse handle_video_scheme(AppHandle& app, SchemeRequest const& request) {
  auto state = app.state().try_get<VideoSourceState>();
  if (!state) return to_scheme_response(plain_reply(404));
  if (request.method == "OPTIONS") {
    // The app page's fetch with a Range header asks first; the range is then served as any other.
    SchemeResponse preflight;
    // The preflight is answered before the token is looked at, so it succeeds for an unknown token
    // too; the request that follows gets the 404. The browser may reuse this answer for 600
    // seconds.
    preflight.status = 204;
    preflight.content_type.clear();
    preflight.ordered_headers = {{"Access-Control-Allow-Origin", "*"},
                                 {"Access-Control-Allow-Methods", "GET, HEAD"},
                                 {"Access-Control-Allow-Headers", "Range"},
                                 {"Access-Control-Max-Age", "600"}};
    return preflight;
  }
  std::optional<std::string> range;
  if (auto found = request.headers.find("range"); found != request.headers.end()) range = found->second;
  SchemeResponse deferred;
  // The work runs after this function has returned, so the closure owns copies of the method, path
  // and range instead of referring to `request`.
  deferred.deferred = [state = std::move(state), method = request.method, path = request.path,
                       range = std::move(range)](SchemeResponder respond) {
    BlockingPool::shared().post([state, method, path, range, respond = std::move(respond)] {
      std::optional<std::string_view> header;
      if (range) header = *range;
      VideoResponse response;
      try {
        // Passing no options selects the defaults: at most 1 MiB per reply, body read here,
        // cross-origin header included.
        response = serve_video_source_request(*state, method, path, header);
      } catch (...) {
        // The request must still be finished, or the player waits for it forever.
        report_panic(panic_info_from(std::current_exception()));
        response = plain_reply(500);
      }
      // Placed after the try block so that the normal and the failed path both finish through this
      // one call.
      respond(to_scheme_response(std::move(response)));
    });
  };
  return deferred;
}

}  // namespace orv
