/*
 * Runs blocking HTTP requests over libcurl, keeping redirects, deadlines, cancellation and body
 * limits under its own control. A request borrows a transfer handle from the client state's idle
 * pool, is validated, and is then configured and driven one hop at a time until a head arrives
 * that is not to be followed. While the transfer is driven, libcurl's callbacks fill the head
 * fields and a buffer of unread body on the calling thread. Body reads drive that same transfer
 * further, and destroying it puts the handle back in the pool. The pool and the DNS and TLS
 * session caches are shared between threads under mutexes.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>

namespace orv {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a waiting transfer looks at its cancel flag and its deadline.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// Idle transfer handles kept beyond this count are closed with their connections.
constexpr std::size_t kMaxIdleHandles = 32;
// Redirect statuses that are followed (with a Location header).
constexpr std::array kRedirectStatuses = {301, 302, 303, 307, 308};
// Headers that carry the caller's credentials: never sent to another origin.
constexpr std::array<std::string_view, 3> kCredentialHeaders = {"authorization", "cookie", "proxy-authorization"};

// The size test comes first because std::equal takes no end for b and would read past a shorter
// one. The casts matter too: std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// CR and LF are stripped from the back alone, which is enough to turn a bare "\r\n" into an empty
// view; on_header recognises the end of a head that way. The result points into the caller's
// buffer.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Letters, digits and the punctuation of an HTTP token. Space, colon and control characters fail,
// so a name or method that passes cannot end early or split its line.
bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty upper-case variable does not hide the lower-case one: with HTTP_PROXY="" and
// http_proxy="p:1" the result is "p:1". The value is copied because getenv's storage may change
// later.
std::optional<std::string> environment_value(char const* upper, char const* lower) {
  for (char const* name : {upper, lower}) {
    if (char const* value = std::getenv(name); value != nullptr && *value != '\0') {
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Scheme and host are held in lower case and the port as text, so two origins compare with plain
// string equality.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Scheme, host and port (the default one when absent) of an absolute URL of any scheme.
std::optional<UrlParts> parse_url_parts(std::string const& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<UrlParts> parts;
  // Accepting schemes libcurl does not support lets validate name the refused scheme in its
  // message instead of reporting an invalid URL.
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      parts = UrlParts{scheme, host, port != nullptr ? port : ""};
      std::ranges::transform(parts->scheme, parts->scheme.begin(), [](unsigned char c) { return std::tolower(c); });
      std::ranges::transform(parts->host, parts->host.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    // The strings were copied into parts above; those that were not fetched are still null, which
    // curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return parts;
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The defaults describe a failure before any final head; error_now passes the real state once a
// transfer is under way.
HttpError make_error(HttpErrorKind kind, std::string message, bool head_received = false, int status = 0) {
  return HttpError{kind, head_received, status, std::move(message)};
}

// Whole seconds print as seconds, the rest as milliseconds: 30000 gives "30 s", 1500 gives "1500
// ms".
std::string describe_duration(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// One libcurl easy handle with the multi handle that drives it. The multi handle owns the connection cache,
// so connections stay with the handle between requests; one request at a time uses it.
struct TransferHandle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Set by release and read by the eviction; it has no meaning while a request holds the handle.
  SteadyClock::time_point idle_since;

  TransferHandle() = default;
  TransferHandle(TransferHandle const&) = delete;
  TransferHandle& operator=(TransferHandle const&) = delete;
  // Either pointer may be null when acquire could create just one of them. The easy handle goes
  // first, and it must already be out of the multi handle, which Transfer's detach sees to.
  ~TransferHandle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

}  // namespace

std::optional<std::string> find_http_header(HttpHeaders const& headers, std::string_view name) {
  for (auto const& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// The explicit length 3 keeps the NUL in the search set; without it the view would stop after
// "\r\n". An empty value passes.
bool is_valid_http_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Also used to check the request method, which follows the same token rule.
bool is_valid_http_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, is_token_char);
}

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

// A body is optional: without one, configure sends a POST of length zero.
HttpRequest HttpRequest::post(std::string url) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  return request;
}

// Appends and does not replace, so giving the same name twice sends two header lines.
HttpRequest& HttpRequest::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The replace handler substitutes U+FFFD for bytes that are not valid UTF-8, where the default
// handler would throw.
HttpRequest& HttpRequest::json(Json const& value) {
  return raw(value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

HttpRequest& HttpRequest::json(OrderedJson const& value) {
  return raw(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), "application/json");
}

// Replaces a body set earlier, of either kind. A Content-Type among the request's headers wins
// over content_type, whatever the order of the calls.
HttpRequest& HttpRequest::raw(std::string bytes, std::optional<std::string> content_type) {
  body = HttpRawBody{std::move(bytes), std::move(content_type)};
  return *this;
}

HttpRequest& HttpRequest::multipart(std::vector<HttpMultipartPart> parts) {
  body = HttpMultipartBody{std::move(parts)};
  return *this;
}

ProxySettings ProxySettings::from_environment() {
  ProxySettings settings;
  auto all = environment_value("ALL_PROXY", "all_proxy");
  settings.http = environment_value("HTTP_PROXY", "http_proxy");
  settings.https = environment_value("HTTPS_PROXY", "https_proxy");
  // With ALL_PROXY=p1 and HTTPS_PROXY=p2, http URLs go through p1 and https URLs through p2.
  if (!settings.http) settings.http = all;
  if (!settings.https) settings.https = all;
  settings.no_proxy = environment_value("NO_PROXY", "no_proxy");
  return settings;
}

// ---------------------------------------------------------------------------------------------------------
// Client state: options, the DNS and TLS session caches shared by every handle, and the idle handle pool.

class HttpClientState {
 public:
  explicit HttpClientState(HttpClientOptions options) : options_(std::move(options)) {}
  HttpClientState(HttpClientState const&) = delete;
  HttpClientState& operator=(HttpClientState const&) = delete;
  // Each Transfer holds a shared_ptr to this state, so no request can still be using the share
  // when this runs.
  ~HttpClientState() {
    idle_.clear();  // every easy handle lets go of the share before it is destroyed
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  // Separate from the constructor so that a failure can be returned; build calls it before a
  // client exists. It hands libcurl the address of this object for the lock callbacks, so the
  // state must not move afterwards. If a step fails, the destructor still frees the share.
  Status init() {
    share_ = curl_share_init();
    if (share_ == nullptr) return fail("failed to create the shared connection caches");
    CURLSHcode code = CURLSHE_OK;
    // After the first failure the remaining calls are skipped, so code keeps the error that is
    // reported below.
    auto set = [&](CURLSHoption option, auto value) {
      if (code == CURLSHE_OK) code = curl_share_setopt(share_, option, value);
    };
    set(CURLSHOPT_LOCKFUNC, &HttpClientState::lock_share);
    set(CURLSHOPT_UNLOCKFUNC, &HttpClientState::unlock_share);
    set(CURLSHOPT_USERDATA, static_cast<void*>(this));
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (code != CURLSHE_OK) return fail(curl_share_strerror(code));
    return ok();
  }

  HttpClientOptions const& options() const { return options_; }
  CURLSH* share() const { return share_; }

  // A pooled handle (the most recently used one, whose connections are the likeliest to be alive) or a new one.
  std::unique_ptr<TransferHandle> acquire() {
    {
      // The lock covers the pool alone and is released before new handles are created. Eviction
      // comes first so that an expired handle is not handed out.
      std::lock_guard lock(pool_mutex_);
      evict_expired_locked();
      if (!idle_.empty()) {
        auto handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    auto handle = std::make_unique<TransferHandle>();
    handle->multi = curl_multi_init();
    handle->easy = curl_easy_init();
    // Returning null destroys the TransferHandle, which frees whichever half was created.
    if (handle->multi == nullptr || handle->easy == nullptr) return nullptr;
    return handle;
  }

  // The easy handle must already be detached and reset. Handles are added at the back, so the
  // front one has been in the pool longest; with 32 idle, a 33rd pushes that one out and closes
  // its connections.
  void release(std::unique_ptr<TransferHandle> handle) {
    handle->idle_since = SteadyClock::now();
    std::lock_guard lock(pool_mutex_);
    idle_.push_back(std::move(handle));
    if (idle_.size() > kMaxIdleHandles) idle_.erase(idle_.begin());
  }

  // Expired handles still count until the next acquire evicts them.
  std::size_t idle_count() {
    std::lock_guard lock(pool_mutex_);
    return idle_.size();
  }

 private:
  // The caller must hold pool_mutex_. No timer runs this: with a lifetime of 90 s, a handle idle
  // for 100 s stays in the pool until the next acquire.
  void evict_expired_locked() {
    auto const cutoff = SteadyClock::now() - options_.idle_connection_lifetime;
    std::erase_if(idle_, [&](auto const& handle) { return handle->idle_since < cutoff; });
  }

  // Each kind of shared data has its own mutex, so a DNS lookup does not wait for a TLS session
  // update. The access mode is ignored: readers take the lock exclusively too.
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClientState*>(user)->share_locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClientState*>(user)->share_locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  // Not changed after construction, which is why requests on several threads read it without a
  // lock.
  HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::mutex pool_mutex_;
  // Guarded by pool_mutex_; the most recently released handle is last.
  std::vector<std::unique_ptr<TransferHandle>> idle_;
};

// ---------------------------------------------------------------------------------------------------------
// One request from its first byte to the end of its body, following redirects by hand so that the head
// deadline spans them and credentials are dropped on a change of origin.

class HttpStream::Transfer {
 public:
  // The clock for the whole answer starts here, before validation and connecting, and keeps
  // running while the caller pauses between body reads. limit_ is just a duration, from which each
  // wait makes its own deadline.
  Transfer(std::shared_ptr<HttpClientState> client, std::unique_ptr<TransferHandle> handle, HttpRequest request)
      : client_(std::move(client)), handle_(std::move(handle)), request_(std::move(request)) {
    limit_ = request_.time_limit.value_or(client_->options().time_limit);
    if (request_.answer_time_limit) answer_deadline_ = SteadyClock::now() + *request_.answer_time_limit;
  }
  Transfer(Transfer const&) = delete;
  Transfer& operator=(Transfer const&) = delete;

  // The order matters. The easy handle leaves the multi handle first, then the reset drops its
  // pointers to the lists, the form, the error buffer and this object. After that the lists and
  // the form can be freed and the handle can serve another request.
  ~Transfer() {
    detach();
    curl_easy_reset(handle_->easy);
    if (mime_ != nullptr) curl_mime_free(mime_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
    if (connect_to_list_ != nullptr) curl_slist_free_all(connect_to_list_);
    // A handle whose transfer stopped midway has closed that connection; its other connections stay usable.
    client_->release(std::move(handle_));
  }

  // Sends the request and waits for the final response head.
  HttpResult<void> start() {
    ORV_TRY(validate());
    // One deadline for all hops: with a limit of 30 s, two redirects of 10 s each leave 10 s for
    // the final head.
    auto const deadline = SteadyClock::now() + limit_;
    // Method, URL and headers are copied because redirects rewrite them. The body stays in
    // request_, since libcurl reads it from there and a later hop may send it again.
    std::string method = request_.method;
    std::string url = request_.url;
    HttpHeaders headers = request_.headers;
    bool with_body = !std::holds_alternative<std::monostate>(request_.body);

    for (int redirects = 0;; ++redirects) {
      ORV_TRY(configure(method, url, headers, with_body));
      if (auto waited = drive([&] { return head_complete_; }, deadline, false); !waited) return waited;
      // drive also succeeds when the transfer ends without an error, so a missing head needs its
      // own test.
      if (!head_complete_) return std::unexpected(make_error(HttpErrorKind::Send, "no response head received"));
      if (!hop_is_redirect_) break;

      // A redirect: read its body away so the connection can serve the next hop.
      if (auto drained = drive([&] { return false; }, deadline, false); !drained) return drained;
      // libcurl resolves a relative Location against the current URL even though it does not
      // follow it. The string belongs to the easy handle, hence the copy below before the next
      // configure.
      char* location = nullptr;
      curl_easy_getinfo(handle_->easy, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) {  // nothing usable to follow: the 3xx (its body read away) is the answer
        hop_is_redirect_ = false;
        break;
      }
      std::string next_url = location;
      detach();
      // With a maximum of 10, the tenth redirect (redirects is 9) is followed and the eleventh
      // fails. With 0, the first one already fails.
      if (redirects + 1 > client_->options().max_redirects) {
        return std::unexpected(make_error(HttpErrorKind::Redirect,
                                          fmt::format("too many redirects (more than {})", client_->options().max_redirects)));
      }
      auto from = parse_url_parts(url);
      auto to = parse_url_parts(next_url);
      if (!to || !is_http_scheme(to->scheme)) {
        return std::unexpected(make_error(HttpErrorKind::Redirect, "redirect to a URL that is not http or https"));
      }
      // The port and scheme count as well as the host, so going from http to https on one host
      // also drops the credentials. A current URL that cannot be parsed is treated as another
      // origin. The headers are erased from the working copy, so a later hop back to the first
      // origin does not regain them.
      if (!from || from->scheme != to->scheme || from->host != to->host || from->port != to->port) {
        std::erase_if(headers, [](auto const& header) {
          return std::ranges::any_of(kCredentialHeaders, [&](std::string_view name) { return iequals(header.first, name); });
        });
      }
      // A POST answered with 302 continues as a GET without a body, while a PUT answered with 302
      // keeps its method and body. 307 and 308 change neither. The headers that described the
      // dropped body go with it. status_ still belongs to the hop just finished, as configure
      // clears it next.
      if ((status_ == 303 && method != "HEAD") || ((status_ == 301 || status_ == 302) && method == "POST")) {
        method = "GET";
        with_body = false;
        std::erase_if(headers, [](auto const& header) {
          return iequals(header.first, "content-type") || iequals(header.first, "content-length");
        });
      }
      url = std::move(next_url);
    }

    head_.status = status_;
    head_.headers = std::move(hop_headers_);
    head_.final_url = url;
    // An early refusal by the declared length: with a cap of 1000, a Content-Length of 5000 fails
    // here and 1000 passes. A missing, unreadable or overflowing length is left to the count in
    // on_body. HEAD is exempt because its Content-Length describes a body that is not sent.
    if (auto cap = request_.max_body_bytes; cap && method != "HEAD") {
      auto declared = find_http_header(head_.headers, "content-length");
      std::uint64_t length = 0;
      if (declared && std::from_chars(declared->data(), declared->data() + declared->size(), length).ec == std::errc() &&
          length > *cap) {
        return std::unexpected(make_error(HttpErrorKind::BodyTooLarge,
                                          fmt::format("response body of {} bytes exceeds the limit of {} bytes", length, *cap),
                                          true, status_));
      }
    }
    return {};
  }

  HttpResponseHead const& head() const { return head_; }

  // Body that arrived along with the head or an earlier read is returned without touching the
  // network. Otherwise the transfer is driven with a fresh deadline until some data is there. A
  // piece holds whatever has gathered so far, so its size says nothing about how the server wrote
  // it.
  HttpResult<std::optional<std::string>> next_chunk() {
    if (failure_) return std::unexpected(*failure_);
    if (pending_.empty() && !done_) {
      auto waited = drive([&] { return !pending_.empty(); }, SteadyClock::now() + limit_, true);
      if (!waited) {
        failure_ = waited.error();
        return std::unexpected(waited.error());
      }
    }
    if (pending_.empty()) {
      // The transfer failed after delivering data that has now been read. If 300 bytes came with a
      // broken connection, the first call returns them, the second returns the error, and later
      // calls repeat it from failure_.
      if (ended_by_) {
        failure_ = std::exchange(ended_by_, std::nullopt);
        return std::unexpected(*failure_);
      }
      return std::optional<std::string>();
    }
    // The exchange leaves the buffer empty for the next read. A returned piece is not empty here,
    // so callers can tell it from the end of the body.
    return std::optional<std::string>(std::exchange(pending_, {}));
  }

 private:
  // Why on_body aborted the transfer. libcurl reports both cases as the same write error, so
  // transfer_error needs this to choose the kind.
  enum class StopReason { None, Cancelled, TooLarge };

  // Relaxed order is enough because no other data is passed through the flag. The flag must
  // outlive the stream, which reads it during each wait.
  bool cancelled() const { return request_.cancel != nullptr && request_.cancel->load(std::memory_order_relaxed); }

  // Runs before any network use. Header lines are handed to libcurl as text, so a CR or LF in a
  // value would let it add headers of its own.
  HttpResult<void> validate() const {
    auto invalid = [](std::string message) { return std::unexpected(make_error(HttpErrorKind::InvalidRequest, std::move(message))); };
    if (!is_valid_http_header_name(request_.method)) return invalid(fmt::format("invalid HTTP method \"{}\"", request_.method));
    auto parts = parse_url_parts(request_.url);
    if (!parts) return invalid("invalid URL");
    if (!is_http_scheme(parts->scheme)) return invalid(fmt::format("URL scheme is not allowed: {}", parts->scheme));
    for (auto const& [name, value] : request_.headers) {
      if (!is_valid_http_header_name(name)) return invalid(fmt::format("invalid header name \"{}\"", name));
      if (!is_valid_http_header_value(value)) return invalid(fmt::format("invalid value for header \"{}\"", name));
    }
    if (auto const* multipart = std::get_if<HttpMultipartBody>(&request_.body)) {
      for (auto const& part : multipart->parts) {
        // An absent filename or content type passes; those present end up in the part's header
        // lines.
        auto unsafe = [](std::optional<std::string> const& text) { return text && !is_valid_http_header_value(*text); };
        if (!is_valid_http_header_value(part.name) || unsafe(part.filename) || unsafe(part.content_type)) {
          return invalid("invalid multipart part header");
        }
      }
    }
    return {};
  }

  // Does nothing on a second call, so both the redirect loop and the destructor can use it.
  // Removing a transfer midway closes its connection; a finished one leaves its connection in the
  // cache.
  void detach() {
    if (attached_) {
      curl_multi_remove_handle(handle_->multi, handle_->easy);
      attached_ = false;
    }
  }

  // Prepares one hop; the easy handle must be detached. The reset comes before the old lists are
  // freed, since the handle still points to them. The head and result fields start afresh, while
  // the form, the unread body and the byte count carry over; redirect bodies add nothing to the
  // last two.
  HttpResult<void> configure(std::string const& method, std::string const& url, HttpHeaders const& headers, bool with_body) {
    CURL* easy = handle_->easy;
    curl_easy_reset(easy);
    if (connect_to_list_ != nullptr) {
      curl_slist_free_all(connect_to_list_);
      connect_to_list_ = nullptr;
    }
    if (header_list_ != nullptr) {
      curl_slist_free_all(header_list_);
      header_list_ = nullptr;
    }
    status_ = 0;
    hop_headers_.clear();
    head_complete_ = false;
    hop_is_redirect_ = false;
    done_ = false;
    result_ = CURLE_OK;
    // transfer_error takes an empty buffer to mean that libcurl gave no detailed text, so the
    // previous hop's message must go.
    error_buffer_[0] = '\0';

    auto const& options = client_->options();
    auto parts = parse_url_parts(url);
    bool const https = parts && parts->scheme == "https";
    // Chosen for each hop, so a redirect from http to https may switch to another proxy.
    auto const& proxy = https ? options.proxy.https : options.proxy.http;

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would not work with requests on
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SHARE, client_->share());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Also applies inside a handle in steady use, where the pool's eviction would not notice one
    // connection that has gone stale. Both sides are in seconds.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_lifetime.count()));
    // Deadlines are ours (see drive); libcurl's own connect limit must never cut in first, unless the client
    // asks for a shorter connect limit of its own.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     options.connect_time_limit
                         ? static_cast<long>(std::max(*options.connect_time_limit, std::chrono::milliseconds(1)).count())
                         : static_cast<long>(std::max(limit_, std::chrono::milliseconds(1000)).count() * 2));
    // Proxies come only from the settings read at build time; "" stops libcurl reading the environment itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    // As with the proxy, an empty string keeps the environment's own setting out.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, options.proxy.no_proxy ? options.proxy.no_proxy->c_str() : "");
    // Without this, on_header would see a proxy's "200" reply to CONNECT and take it for the head
    // of the answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.connect_to) {
      connect_to_list_ = curl_slist_append(nullptr, options.connect_to->c_str());
      curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to_list_);
    }
    // The system's folder of CAs stays trusted beside this file.
    if (options.extra_ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.extra_ca_file->c_str());
    // The callbacks get a raw pointer to this object, so it must stay at one address. HttpStream
    // holds it through a unique_ptr, and moving the stream does not move it.
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(this));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));

    bool caller_content_type = false;
    for (auto const& [name, value] : headers) {
      caller_content_type = caller_content_type || iequals(name, "content-type");
      // libcurl reads "Name:" as "remove this header"; "Name;" sends it with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // No "Expect: 100-continue" round trip before large bodies.
    header_list_ = curl_slist_append(header_list_, "Expect:");

    if (!with_body) {
      if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      } else if (method == "POST") {
        // The empty string with size zero makes libcurl send an empty body instead of asking a
        // read callback for one.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        // A name with nothing after the colon removes the form Content-Type that libcurl adds to a
        // POST by default.
        if (!caller_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
      } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    } else if (auto const* raw = std::get_if<HttpRawBody>(&request_.body)) {
      // libcurl does not copy these bytes; they stay valid because request_ lives as long as the
      // transfer. The explicit size lets the body contain NUL bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, raw->bytes.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw->bytes.size()));
      if (!caller_content_type) {
        std::string line = raw->content_type ? "Content-Type: " + *raw->content_type : "Content-Type:";
        header_list_ = curl_slist_append(header_list_, line.c_str());
      }
      // Setting the body has already selected POST; this replaces just the method word in the
      // request line.
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (auto const* multipart = std::get_if<HttpMultipartBody>(&request_.body)) {
      // Built once and reused when a 307 or 308 sends the same form to the next hop. The names and
      // bytes are copied into it.
      if (mime_ == nullptr) {
        mime_ = curl_mime_init(easy);
        for (auto const& part : multipart->parts) {
          curl_mimepart* field = curl_mime_addpart(mime_);
          curl_mime_name(field, part.name.c_str());
          curl_mime_data(field, part.bytes.data(), part.bytes.size());
          if (part.filename) curl_mime_filename(field, part.filename->c_str());
          if (part.content_type) curl_mime_type(field, part.content_type->c_str());
        }
      }
      curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime_);
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Comes after the last append. libcurl keeps the pointer, so the list must live until the next
    // reset.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);

    // Nothing is sent yet; the first curl_multi_perform in drive starts the work.
    if (curl_multi_add_handle(handle_->multi, easy) != CURLM_OK) {
      return std::unexpected(make_error(HttpErrorKind::Send, "failed to start the transfer"));
    }
    attached_ = true;
    return {};
  }

  // Runs the transfer until `satisfied` holds or it ends. Fails on the deadline, a cancel, or a transfer error.
  template <typename Predicate>
  HttpResult<void> drive(Predicate satisfied, SteadyClock::time_point wait_deadline, bool reading_body) {
    // The earlier of the two deadlines applies and decides which timeout message is given. With 10
    // s left for the whole answer and a wait of 30 s, the first one wins.
    bool const whole_answer_first = answer_deadline_ && *answer_deadline_ < wait_deadline;
    auto const deadline = whole_answer_first ? *answer_deadline_ : wait_deadline;
    // Testing the condition first means that data already received returns at once, even if the
    // deadline has passed.
    while (!satisfied() && !done_) {
      if (cancelled()) return std::unexpected(error_now(HttpErrorKind::Cancelled, "request cancelled"));
      int running = 0;
      // Does what it can without blocking, and runs on_header and on_body from inside this call.
      if (CURLMcode code = curl_multi_perform(handle_->multi, &running); code != CURLM_OK) {
        return std::unexpected(error_now(head_complete_ ? HttpErrorKind::ReadBody : HttpErrorKind::Send, curl_multi_strerror(code)));
      }
      int queued = 0;
      // The multi handle drives a single easy handle, so a DONE message belongs to this transfer.
      // Its result is copied because the message does not outlive the handle's removal.
      while (CURLMsg* message = curl_multi_info_read(handle_->multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = message->data.result;
        }
      }
      if (done_ && result_ != CURLE_OK) {
        // The end of the connection may come in the same read as what the caller waits for (the final head,
        // a piece of body): that is handed over first, and the failure answers the next read of the body.
        if (satisfied() && final_head_received()) {
          ended_by_ = transfer_error();
          break;
        }
        return std::unexpected(transfer_error());
      }
      // Tested before the clock, so what arrived in this pass counts even when the deadline has
      // just gone by.
      if (satisfied() || done_) break;
      auto const now = SteadyClock::now();
      if (now >= deadline) {
        if (whole_answer_first) {
          return std::unexpected(error_now(HttpErrorKind::Timeout, fmt::format("the whole answer took longer than {}",
                                                                               describe_duration(*request_.answer_time_limit))));
        }
        char const* what = reading_body ? "waiting for response body data" : "waiting for the response head";
        return std::unexpected(error_now(HttpErrorKind::Timeout, fmt::format("operation timed out after {} {}", describe_duration(limit_), what)));
      }
      auto const wait = std::min<SteadyClock::duration>(kPollInterval, deadline - now);
      // Rounded up so that 0.4 ms left becomes 1 ms; rounding down to 0 would spin until the
      // deadline.
      int wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      // Returns early on socket activity, and otherwise waits out the time even if libcurl has no
      // socket open yet.
      curl_multi_poll(handle_->multi, nullptr, 0, std::max(wait_ms, 1), nullptr);
    }
    return {};
  }

  // The head of a redirect does not count: an error while its body is drained is reported as if no
  // head had arrived, with status 0.
  bool final_head_received() const { return head_complete_ && !hop_is_redirect_; }

  HttpError error_now(HttpErrorKind kind, std::string message) const {
    return make_error(kind, std::move(message), final_head_received(), final_head_received() ? status_ : 0);
  }

  // stop_ is checked first because an abort by on_body reaches libcurl as a plain write error.
  // After the final head, a failure is a timeout or a failed read whatever its code; before it,
  // the code decides between connect, timeout and send.
  HttpError transfer_error() const {
    if (stop_ == StopReason::Cancelled) return error_now(HttpErrorKind::Cancelled, "request cancelled");
    if (stop_ == StopReason::TooLarge) {
      return error_now(HttpErrorKind::BodyTooLarge,
                       fmt::format("response body exceeds the limit of {} bytes", request_.max_body_bytes.value_or(0)));
    }
    // The buffer holds the detailed text for this failure when libcurl wrote one; the general text
    // for the code is the fallback.
    std::string message = error_buffer_[0] != '\0' ? std::string(error_buffer_.data()) : curl_easy_strerror(result_);
    if (final_head_received()) {
      return error_now(result_ == CURLE_OPERATION_TIMEDOUT ? HttpErrorKind::Timeout : HttpErrorKind::ReadBody, std::move(message));
    }
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_PROXY:
        return error_now(HttpErrorKind::Connect, std::move(message));
      // This includes the client's own shorter connect limit, which therefore shows up as a
      // timeout and not as a connect failure.
      case CURLE_OPERATION_TIMEDOUT:
        return error_now(HttpErrorKind::Timeout, std::move(message));
      default:
        return error_now(HttpErrorKind::Send, std::move(message));
    }
  }

  // libcurl calls this once for each complete header line. Returning anything but the full length
  // would abort the transfer, so lines that are not used are still reported as consumed.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A status line: the start of a head (after 1xx interim answers too).
      self->status_ = 0;
      self->hop_headers_.clear();
      self->head_complete_ = false;
      // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200. If there is
      // no number, status_ stays 0 and the blank line below does not complete the head.
      if (auto space = line.find(' '); space != std::string_view::npos) {
        auto code = line.substr(space + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), self->status_);
      }
      return size * count;
    }
    if (self->head_complete_) return size * count;  // trailers
    auto content = trim_ows(line);
    if (content.empty()) {
      // The blank line after a 1xx answer does not complete the head; the next status line clears
      // its headers and starts over. A listed status without Location, such as a bare 302, is an
      // ordinary final answer.
      if (self->status_ >= 200) {
        self->head_complete_ = true;
        self->hop_is_redirect_ = std::ranges::find(kRedirectStatuses, self->status_) != kRedirectStatuses.end() &&
                                 find_http_header(self->hop_headers_, "location").has_value();
      }
      return size * count;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->hop_headers_.empty()) {
      // "X: a" followed by a line "  b" is stored as "a b".
      self->hop_headers_.back().second += " " + std::string(content);  // obsolete line folding
      return size * count;
    }
    if (auto colon = content.find(':'); colon != std::string_view::npos) {
      self->hop_headers_.emplace_back(std::string(content.substr(0, colon)), std::string(trim_ows(content.substr(colon + 1))));
    }
    return size * count;
  }

  // Returning the error value makes libcurl end the transfer. The cancel flag is looked at here
  // too because one curl_multi_perform call may deliver many pieces.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t const length = size * count;
    if (self->cancelled()) {
      self->stop_ = StopReason::Cancelled;
      return CURL_WRITEFUNC_ERROR;
    }
    // Comes before the counting, so the cap applies to the final answer's body alone.
    if (self->hop_is_redirect_) return length;
    self->body_bytes_ += length;
    // Checked before the append, so the buffer cannot grow past the cap. With a cap of 1000 and
    // 900 bytes received, a piece of 100 is kept and a piece of 101 is dropped whole.
    if (self->request_.max_body_bytes && self->body_bytes_ > *self->request_.max_body_bytes) {
      self->stop_ = StopReason::TooLarge;
      return CURL_WRITEFUNC_ERROR;
    }
    self->pending_.append(data, length);
    return length;
  }

  // Keeps the state alive so that a stream can outlast its client and still return its handle.
  std::shared_ptr<HttpClientState> client_;
  std::unique_ptr<TransferHandle> handle_;
  HttpRequest request_;
  std::chrono::milliseconds limit_{};
  std::optional<SteadyClock::time_point> answer_deadline_;
  curl_mime* mime_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* connect_to_list_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  bool attached_ = false;

  int status_ = 0;
  HttpHeaders hop_headers_;
  bool head_complete_ = false;
  bool hop_is_redirect_ = false;
  bool done_ = false;
  // Has a meaning once done_ is true; done_ itself marks the end of the hop, whether it succeeded
  // or failed.
  CURLcode result_ = CURLE_OK;
  StopReason stop_ = StopReason::None;

  // Filled when start succeeds, from the fields of the last hop.
  HttpResponseHead head_;
  std::optional<HttpError> failure_;
  // The failure that ended the transfer while what it brought with it was still unread.
  std::optional<HttpError> ended_by_;
  // Body received and not yet handed out; on_body appends and next_chunk empties it.
  std::string pending_;
  std::size_t body_bytes_ = 0;
};

// ---------------------------------------------------------------------------------------------------------

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// These are defaulted here because unique_ptr needs the complete Transfer type to destroy it. A
// moved-from stream holds no transfer, so it may just be assigned to or destroyed.
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

HttpResponseHead const& HttpStream::head() const { return transfer_->head(); }

HttpResult<std::optional<std::string>> HttpStream::next_chunk() { return transfer_->next_chunk(); }

// Pieces already taken with next_chunk are not included. On a failure, the part read so far is
// discarded and the error alone is returned.
HttpResult<std::string> HttpStream::read_all() {
  std::string body;
  while (true) {
    auto chunk = ORV_TRY(next_chunk());
    if (!chunk) return body;
    body += *chunk;
  }
}

HttpClient::HttpClient(std::shared_ptr<HttpClientState> state) : state_(std::move(state)) {}

Result<HttpClient> HttpClient::build(HttpClientOptions options) {
  // The static makes this run once, even with several threads building clients. Its result is
  // kept, so after a failure later builds report the same error.
  static CURLcode const global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK) return fail(fmt::format("failed to initialise libcurl: {}", curl_easy_strerror(global_init)));
  // Created in place behind the pointer because init registers its address with libcurl.
  auto state = std::make_shared<HttpClientState>(std::move(options));
  ORV_TRY(state->init());
  return HttpClient(std::move(state));
}

// If start fails, destroying the transfer returns the handle to the pool, so a failed request does
// not cost a handle.
HttpResult<HttpStream> HttpClient::open(HttpRequest request) const {
  auto handle = state_->acquire();
  if (!handle) return std::unexpected(make_error(HttpErrorKind::Send, "failed to create a transfer handle"));
  auto transfer = std::make_unique<HttpStream::Transfer>(state_, std::move(handle), std::move(request));
  ORV_TRY(transfer->start());
  return HttpStream(std::move(transfer));
}

HttpResult<HttpResponse> HttpClient::send(HttpRequest request) const {
  // The client's answer limits fill in just what the request leaves open. open does not apply
  // them, so a stream has no size cap unless its request sets one.
  if (!request.max_body_bytes) request.max_body_bytes = options().max_answer_bytes;
  if (!request.answer_time_limit) request.answer_time_limit = options().answer_time_limit;
  auto stream = ORV_TRY(open(std::move(request)));
  auto body = ORV_TRY(stream.read_all());
  auto const& head = stream.head();
  return HttpResponse{head.status, head.headers, head.final_url, std::move(body)};
}

// on_head may be empty, but on_chunk must be callable. Stopping early destroys the stream and with
// it the unfinished transfer, which is why the head is copied first.
HttpResult<HttpResponseHead> HttpClient::send_streaming(HttpRequest request,
                                                        std::function<bool(HttpResponseHead const&)> const& on_head,
                                                        std::function<bool(std::string_view)> const& on_chunk) const {
  auto stream = ORV_TRY(open(std::move(request)));
  HttpResponseHead head = stream.head();
  if (on_head && !on_head(head)) return head;
  while (true) {
    auto chunk = ORV_TRY(stream.next_chunk());
    if (!chunk || !on_chunk(*chunk)) return head;
  }
}

HttpClientOptions const& HttpClient::options() const { return state_->options(); }

std::size_t HttpClient::idle_handle_count() const { return state_->idle_count(); }

}  // namespace orv
