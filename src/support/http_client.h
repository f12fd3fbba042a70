#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace orv {

// Headers in the order they were given or received; a name may repeat (several Set-Cookie).
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of `name` (ASCII case-insensitive), if any.
std::optional<std::string> find_http_header(HttpHeaders const& headers, std::string_view name);

struct HttpMultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string bytes;
};

struct HttpRawBody {
  std::string bytes;
  std::optional<std::string> content_type;  // no Content-Type header when empty
};

struct HttpMultipartBody {
  std::vector<HttpMultipartPart> parts;
};

using HttpBody = std::variant<std::monostate, HttpRawBody, HttpMultipartBody>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  HttpBody body;
  // Replaces the client's limit for this request (same meaning: head wait and each body wait).
  std::optional<std::chrono::milliseconds> time_limit;
  // The body may hold at most this many bytes; more (declared or received) fails with BodyTooLarge.
  std::optional<std::size_t> max_body_bytes;
  // The whole exchange, head and body, ends within this time, however the data trickles (Timeout).
  std::optional<std::chrono::milliseconds> answer_time_limit;
  // Set by the caller (any thread) to stop the transfer; checked at least every 50 ms.
  std::atomic<bool> const* cancel = nullptr;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url);

  HttpRequest& header(std::string name, std::string value);
  // Compact UTF-8 text, Content-Type "application/json".
  HttpRequest& json(Json const& value);
  HttpRequest& json(OrderedJson const& value);
  HttpRequest& raw(std::string bytes, std::optional<std::string> content_type = std::nullopt);
  HttpRequest& multipart(std::vector<HttpMultipartPart> parts);
};

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;
  std::string final_url;  // after redirects
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string final_url;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_http_header(headers, name); }
};

enum class HttpErrorKind {
  InvalidRequest,  // refused before anything was sent (bad URL, scheme, method or header)
  Connect,         // name resolution, TCP connect, proxy or TLS handshake failed
  Send,            // the connection broke before a response head arrived
  Timeout,         // a wait exceeded the time limit (for the head, or for the next body data)
  Redirect,        // more than the allowed redirects, or a redirect to a scheme other than http(s)
  ReadBody,        // the body could not be read to its end
  BodyTooLarge,    // the body exceeds the request's byte cap
  Cancelled,       // the caller's cancel flag was set
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Send;
  // False: no response head arrived (a failed send). True: the head arrived and the body failed (a failed read).
  bool response_head_received = false;
  int status = 0;  // the final status when the head arrived
  std::string message;  // the transport's description, e.g. libcurl's error text

  bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
  bool is_connect() const { return kind == HttpErrorKind::Connect; }
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

struct ProxySettings {
  std::optional<std::string> http;   // proxy for http:// URLs
  std::optional<std::string> https;  // proxy for https:// URLs
  std::optional<std::string> no_proxy;

  // HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, upper case before lower case; empty values count as unset.
  // ALL_PROXY serves a scheme that has no proxy of its own.
  static ProxySettings from_environment();
};

struct HttpClientOptions {
  // Wait for the response head (connect, send, redirects included) and each wait for body data.
  std::chrono::milliseconds time_limit{30'000};
  int max_redirects = 10;
  // For answers read whole (send), unless the request sets its own: a deadline for the whole answer and a
  // cap on its size. Streams keep the per-wait limit alone.
  std::optional<std::chrono::milliseconds> answer_time_limit;
  std::optional<std::size_t> max_answer_bytes;
  // The TCP and TLS connect alone (CURLOPT_CONNECTTIMEOUT_MS), failing as a timeout; none: only the head wait.
  std::optional<std::chrono::milliseconds> connect_time_limit{};
  std::chrono::seconds idle_connection_lifetime{90};
  ProxySettings proxy = ProxySettings::from_environment();
  // Connects to another address while the URL's host stays the Host header and the TLS name (libcurl's
  // CONNECT_TO form "host:port:connect-host:connect-port"). Only tests and dev builds set it.
  std::optional<std::string> connect_to{};
  // A CA file trusted besides the system's certificate folder. Only tests and dev builds set it.
  std::optional<std::string> extra_ca_file{};
};

class HttpClientState;

// An open response whose body is read piece by piece (server-sent events, large downloads). Holds its
// connection until destroyed; dropping it before the end closes that connection.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  HttpResponseHead const& head() const;
  // The next piece of body, or nullopt at the end of the body. Each call waits at most the time limit.
  // After a failure every later call answers the same failure.
  HttpResult<std::optional<std::string>> next_chunk();
  // The rest of the body at once.
  HttpResult<std::string> read_all();

  class Transfer;

 private:
  friend class HttpClient;
  explicit HttpStream(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

// A blocking HTTP client on libcurl. Copies are cheap and share one pool of connections; safe to use from
// any number of threads at once. Adds no User-Agent; the only header of its own is "Accept: */*".
// Authorization, Cookie and Proxy-Authorization headers never follow a redirect to another host.
class HttpClient {
 public:
  // Fails with libcurl's text when the library or the shared caches cannot be set up.
  static Result<HttpClient> build(HttpClientOptions options);

  // Requests are taken by value: move large bodies in. The answer is read whole, within the client's answer
  // limits.
  HttpResult<HttpResponse> send(HttpRequest request) const;
  // Returns once the final response head has arrived; the caller reads the body from the stream.
  HttpResult<HttpStream> open(HttpRequest request) const;
  // Streams the body through callbacks; either callback returns false to stop early (a success).
  HttpResult<HttpResponseHead> send_streaming(HttpRequest request,
                                              std::function<bool(HttpResponseHead const&)> const& on_head,
                                              std::function<bool(std::string_view)> const& on_chunk) const;

  HttpClientOptions const& options() const;
  // Pooled transfer handles currently idle (each keeps its own open connections).
  std::size_t idle_handle_count() const;

 private:
  explicit HttpClient(std::shared_ptr<HttpClientState> state);
  std::shared_ptr<HttpClientState> state_;
};

// CR, LF and NUL make a header value unsafe to send.
bool is_valid_http_header_value(std::string_view value);
bool is_valid_http_header_name(std::string_view name);

}  // namespace orv
