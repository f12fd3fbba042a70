#include "media/video_loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <thread>

#include "media/video_scheme.h"
#include "media/video_source_state.h"
#include "media/video_sources.h"
#include "support/files.h"
#include "support/text.h"

// A small HTTP/1.1 server of its own rather than a library: the body of a range goes from the page cache
// into the socket with sendfile(2), without passing through a buffer of this process (a library that takes
// the body as bytes copies every range twice more, about 7 times the cost of reading the file).

namespace orv {
namespace {

using LoopbackSteadyTime = std::chrono::steady_clock::time_point;

constexpr char kLoopbackAddress[] = "127.0.0.1";
// Players reconnect cheaply on loopback, so idle connections do not hold a thread (or the shutdown) long.
constexpr auto kLoopbackIdleTimeout = std::chrono::seconds(2);
constexpr auto kLoopbackHeadTimeout = std::chrono::seconds(5);
// Without progress for this long a reply is abandoned.
constexpr auto kLoopbackWriteTimeout = std::chrono::seconds(30);
constexpr int kLoopbackMaxRequestsPerConnection = 1000;
constexpr std::size_t kLoopbackMaxConnections = 32;
// Slots are kept for the program's own player, which connects and sends its request at once:
// - connections waiting for a head (a first one or the next) hold at most half the slots; a new connection
//   beyond that, or beyond the total, takes the slot of the one that has waited longest;
// - once a quarter of the slots wait for heads, every wait for a head ends after kLoopbackBusyHeadTimeout;
// - once three quarters are taken, a reply without progress for kLoopbackBusyWriteTimeout is abandoned, so
//   clients that never read give their slots back within seconds;
// - a client running as another user holds at most kLoopbackMaxForeignConnections (the player runs as ours).
constexpr std::size_t kLoopbackMaxWaitingConnections = kLoopbackMaxConnections / 2;
constexpr std::size_t kLoopbackBusyWaitingConnections = kLoopbackMaxConnections / 4;
constexpr std::size_t kLoopbackBusyConnections = kLoopbackMaxConnections * 3 / 4;
constexpr auto kLoopbackBusyHeadTimeout = std::chrono::milliseconds(500);
constexpr auto kLoopbackBusyWriteTimeout = std::chrono::seconds(2);
constexpr std::size_t kLoopbackMaxForeignConnections = 4;
// How often a wait looks again at the deadlines, which tighten while the endpoint is busy.
constexpr auto kLoopbackWaitSlice = std::chrono::milliseconds(100);
constexpr auto kLoopbackLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLoopbackMaxLingerBytes = 65536;

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a comma-separated header value names `option` (as in "Connection: keep-alive, Upgrade").
bool lists_option(std::string_view value, std::string_view option) {
  while (!value.empty()) {
    auto const comma = value.find(',');
    if (equals_ignore_ascii_case(trim_blanks(value.substr(0, comma)), option)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

char const* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    default: return "Internal Server Error";
  }
}

// What a connection and the acceptor share: the busy state the acceptor publishes, and for each connection
// when it began to wait for a head (0 while it answers) and its socket, which the acceptor may shut to take
// the slot back.
struct LoopbackPressure {
  std::atomic<bool> heads_busy{false};
  std::atomic<bool> writes_busy{false};
};

struct LoopbackSlot {
  std::atomic<std::int64_t> waiting_since{0};  // steady-clock nanoseconds; 0 while a request is answered
  std::mutex socket_mutex;
  int socket = -1;  // -1 once closed
  void shut() {
    std::lock_guard lock(socket_mutex);
    if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
  }
};

std::int64_t steady_nanoseconds(LoopbackSteadyTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Waits until `fd` is ready for `events` or the endpoint stops; false on the deadline (asked again at every
// slice, since it may tighten meanwhile), on a stop and on a closed peer that can no longer take writes.
template <typename Deadline>
bool wait_for(int fd, short events, int stop_fd, Deadline const& deadline) {
  for (;;) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int const ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), kLoopbackWaitSlice.count())));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & (events | POLLHUP | POLLERR)) return true;
  }
}

bool wait_for(int fd, short events, int stop_fd, LoopbackSteadyTime deadline) {
  return wait_for(fd, events, stop_fd, [deadline] { return deadline; });
}

class LoopbackConnection {
 public:
  LoopbackConnection(int fd, int stop_fd, VideoSourceState& state, std::string const& host,
                     LoopbackPressure const& pressure, LoopbackSlot& slot)
      : socket_(fd), stop_fd_(stop_fd), state_(state), host_(host), pressure_(pressure), slot_(slot) {}

  void run() {
    serve();
    slot_.waiting_since.store(0);
    finish();
    std::lock_guard lock(slot_.socket_mutex);
    slot_.socket = -1;
    socket_.reset();
  }

 private:
  void serve() {
    for (int served = 0; served < kLoopbackMaxRequestsPerConnection; ++served) {
      auto const waiting_since = std::chrono::steady_clock::now();
      slot_.waiting_since.store(steady_nanoseconds(waiting_since));
      auto const wait = served == 0 ? kLoopbackHeadTimeout : kLoopbackIdleTimeout;
      std::size_t head_length = 0;
      std::optional<LoopbackSteadyTime> head_started;
      auto deadline = [&] {
        // Once bytes of a head have come, it has its own time from then; a busy endpoint shortens both.
        auto const start = head_started.value_or(waiting_since);
        auto const allowed = head_started ? kLoopbackHeadTimeout : wait;
        if (pressure_.heads_busy.load()) {
          return start + std::min<std::chrono::steady_clock::duration>(allowed, kLoopbackBusyHeadTimeout);
        }
        return start + allowed;
      };
      while ((head_length = loopback_head_length(buffer_)) == 0) {
        if (buffer_.size() >= kLoopbackMaxHeadBytes) {
          send_reply(431, {}, false);
          return;
        }
        if (!buffer_.empty() && !head_started) head_started = std::chrono::steady_clock::now();
        if (!receive_some(deadline)) return;
      }
      // Zero already: the slot was taken back for a newer connection just as this head came.
      if (slot_.waiting_since.exchange(0) == 0) return;
      if (head_length > kLoopbackMaxHeadBytes) {
        send_reply(431, {}, false);
        return;
      }
      auto head = parse_loopback_request_head(std::string_view(buffer_).substr(0, head_length));
      buffer_.erase(0, head_length);
      if (!head) {
        send_reply(400, {}, false);
        return;
      }
      // Requests here carry no body; rather than read one, the connection ends after the reply.
      bool const keep_alive = head->keep_alive && !head->has_body && served + 1 < kLoopbackMaxRequestsPerConnection;
      if (!answer(*head, keep_alive) || !keep_alive) return;
    }
  }

  // Ends the connection without losing the last reply: closing a socket with unread bytes (a body never
  // read, the rest of an oversized head) resets it, and the peer may then drop the reply unread. So the
  // sending side is shut first and what still comes is read and discarded, briefly and up to a bound.
  void finish() {
    ::shutdown(socket_.get(), SHUT_WR);
    auto const deadline = std::chrono::steady_clock::now() + kLoopbackLingerTime;
    std::size_t discarded = 0;
    char chunk[4096];
    while (discarded < kLoopbackMaxLingerBytes) {
      ssize_t const count = ::recv(socket_.get(), chunk, sizeof chunk, 0);
      if (count > 0) {
        discarded += static_cast<std::size_t>(count);
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(socket_.get(), POLLIN, stop_fd_, deadline)) {
        continue;
      }
      return;
    }
  }

  template <typename Deadline>
  bool receive_some(Deadline const& deadline) {
    char chunk[4096];
    for (;;) {
      ssize_t const count = ::recv(socket_.get(), chunk, sizeof chunk, 0);
      if (count > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(count));
        return true;
      }
      if (count == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_for(socket_.get(), POLLIN, stop_fd_, deadline)) return false;
    }
  }

  // Without progress for this long a reply is abandoned: shorter while the endpoint is busy.
  LoopbackSteadyTime write_deadline(LoopbackSteadyTime progress) const {
    return progress + (pressure_.writes_busy.load() ? std::chrono::steady_clock::duration(kLoopbackBusyWriteTimeout)
                                                    : std::chrono::steady_clock::duration(kLoopbackWriteTimeout));
  }

  bool send_all(std::string_view bytes, int flags) {
    auto progress = std::chrono::steady_clock::now();
    auto deadline = [&] { return write_deadline(progress); };
    while (!bytes.empty()) {
      ssize_t const count = ::send(socket_.get(), bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
      if (count > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(count));
        progress = std::chrono::steady_clock::now();
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(socket_.get(), POLLOUT, stop_fd_, deadline)) {
        continue;
      }
      return false;
    }
    return true;
  }

  // The head of a reply: the headers in the order given, then a length of 0 for a reply without one.
  bool send_reply(int status, std::vector<std::pair<std::string, std::string>> const& headers, bool keep_alive,
                  bool body_follows = false) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    bool has_length = false;
    for (auto const& [name, value] : headers) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
      has_length = has_length || name == "Content-Length";
    }
    if (!has_length) head += "Content-Length: 0\r\n";
    if (status == 405) head += "Allow: GET, HEAD\r\n";
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    // MSG_MORE: the head leaves with the first bytes of the body instead of in a packet of its own.
    return send_all(head, body_follows ? MSG_MORE : 0);
  }

  bool send_file(VideoBodySource& body) {
    auto offset = static_cast<off_t>(body.offset);
    std::uint64_t left = body.length;
    auto progress = std::chrono::steady_clock::now();
    auto deadline = [&] { return write_deadline(progress); };
    while (left > 0) {
      std::size_t const piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
      ssize_t const count = ::sendfile(socket_.get(), body.file.get(), &offset, piece);
      if (count > 0) {
        left -= static_cast<std::uint64_t>(count);
        progress = std::chrono::steady_clock::now();
        continue;
      }
      if (count == 0) return false;  // the file has become shorter: the reply ends short
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(socket_.get(), POLLOUT, stop_fd_, deadline)) continue;
      return false;
    }
    return true;
  }

  // False when the connection cannot go on.
  bool answer(LoopbackRequestHead const& head, bool keep_alive) {
    // A page that reached the port through another name (DNS rebinding) is refused.
    if (head.host != host_) return send_reply(403, {}, keep_alive);
    if (head.method != "GET" && head.method != "HEAD") return send_reply(405, {}, keep_alive);
    std::optional<std::string_view> range;
    if (head.range) range = *head.range;
    // WebKit's player does not ask again after a reply shorter than its range: the whole requested range
    // goes out, straight from the file.
    VideoBodySource body;
    VideoResponse reply = serve_video_source_request(
        state_, head.method, head.target, range,
        VideoServeOptions{.max_reply_bytes = std::numeric_limits<std::uint64_t>::max(), .read_body = false,
                          .body_source = &body, .cross_origin = false});
    bool const sends_file = reply.status == 206 && head.method == "GET" && body.file.valid();
    if (!send_reply(reply.status, reply.headers, keep_alive, sends_file)) return false;
    return !sends_file || send_file(body);
  }

  UniqueFd socket_;
  int stop_fd_;
  VideoSourceState& state_;
  std::string const& host_;
  LoopbackPressure const& pressure_;
  LoopbackSlot& slot_;
  std::string buffer_;
};

// The user that owns the peer's end of a loopback connection, from the kernel's socket table (sock_diag);
// nothing when it cannot be told.
std::optional<uid_t> loopback_peer_uid(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) return std::nullopt;
  length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) return std::nullopt;
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The peer's socket: its source is the peer's address, its destination ours.
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  pollfd ready{diag.get(), POLLIN, 0};
  if (::poll(&ready, 1, 200) != 1) return std::nullopt;
  alignas(nlmsghdr) char answer[4096];
  ssize_t received = ::recv(diag.get(), answer, sizeof answer, 0);
  if (received <= 0) return std::nullopt;
  auto left = static_cast<unsigned>(received);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    return static_cast<inet_diag_msg const*>(NLMSG_DATA(header))->idiag_uid;
  }
  return std::nullopt;
}

}  // namespace

std::size_t loopback_head_length(std::string_view buffer) {
  std::size_t line_start = 0;
  for (;;) {
    auto const end = buffer.find('\n', line_start);
    if (end == std::string_view::npos) return 0;
    std::string_view line = buffer.substr(line_start, end - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return end + 1;
    line_start = end + 1;
  }
}

std::optional<LoopbackRequestHead> parse_loopback_request_head(std::string_view head) {
  if (head.size() > kLoopbackMaxHeadBytes) return std::nullopt;
  LoopbackRequestHead request;
  auto next_line = [&head]() -> std::optional<std::string_view> {
    auto const end = head.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };

  auto request_line = next_line();
  if (!request_line) return std::nullopt;
  auto const first_space = request_line->find(' ');
  auto const last_space = request_line->rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return std::nullopt;
  std::string_view const method = request_line->substr(0, first_space);
  std::string_view const target = request_line->substr(first_space + 1, last_space - first_space - 1);
  std::string_view const version = request_line->substr(last_space + 1);
  if (!is_token(method) || !target.starts_with('/')) return std::nullopt;
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  request.method = method;
  request.target = target;
  bool const http10 = version == "HTTP/1.0";
  bool asked_keep_alive = false;

  for (std::size_t lines = 0;; ++lines) {
    auto line = next_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    if (lines == kLoopbackMaxHeaderLines) return std::nullopt;
    auto const colon = line->find(':');
    if (colon == std::string_view::npos || !is_token(line->substr(0, colon))) return std::nullopt;
    std::string_view const name = line->substr(0, colon);
    std::string_view const value = trim_blanks(line->substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    }
    if (equals_ignore_ascii_case(name, "Host")) {
      if (request.host) return std::nullopt;
      request.host = std::string(value);
    } else if (equals_ignore_ascii_case(name, "Range")) {
      if (!request.range) request.range = std::string(value);
    } else if (equals_ignore_ascii_case(name, "Connection")) {
      if (lists_option(value, "close")) request.keep_alive = false;
      if (lists_option(value, "keep-alive")) asked_keep_alive = true;
    } else if (equals_ignore_ascii_case(name, "Content-Length")) {
      std::uint64_t length = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (value.empty() || error != std::errc() || end != value.data() + value.size()) return std::nullopt;
      if (length != 0) request.has_body = true;
    } else if (equals_ignore_ascii_case(name, "Transfer-Encoding")) {
      request.has_body = true;
    }
  }
  if (!head.empty()) return std::nullopt;
  if (http10 && !asked_keep_alive) request.keep_alive = false;
  return request;
}

struct VideoLoopbackServer::Impl {
  VideoSourceState* state = nullptr;
  UniqueFd listener;
  UniqueFd stop;  // an eventfd: readable once the endpoint stops, which every wait watches
  std::thread acceptor;
  int port = 0;
  std::string host;  // "127.0.0.1:<port>", the only Host header served

  LoopbackPressure pressure;

  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
    LoopbackSlot slot;
    std::optional<uid_t> uid;
  };
  std::list<Worker> workers;  // only the acceptor's thread touches the list

  void reap_finished_workers() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done.load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Counts the connections, publishes whether the endpoint is busy and, when `taking` is set (a new
  // connection wants a slot), takes the slot of the connection that has waited longest for a head if the
  // waiting ones hold their share, or all slots are taken. False when no slot can be had.
  bool balance(bool taking) {
    std::size_t waiting = 0;
    std::size_t open = 0;
    Worker* longest = nullptr;
    std::int64_t longest_since = 0;
    for (auto& worker : workers) {
      if (worker.done.load()) continue;
      ++open;
      auto const since = worker.slot.waiting_since.load();
      if (since == 0) continue;
      ++waiting;
      if (longest == nullptr || since < longest_since) {
        longest = &worker;
        longest_since = since;
      }
    }
    if (taking) {
      ++waiting;  // the new connection waits for its head too
      ++open;
    }
    pressure.heads_busy.store(waiting >= kLoopbackBusyWaitingConnections);
    pressure.writes_busy.store(open >= kLoopbackBusyConnections);
    if (!taking) return true;
    if (waiting <= kLoopbackMaxWaitingConnections && open <= kLoopbackMaxConnections) return true;
    if (longest == nullptr) return false;
    // Taken back only while it still waits: a connection whose head came in the meantime is being answered
    // (often the player's own), and is left alone; the new one then gets no slot.
    if (!longest->slot.waiting_since.compare_exchange_strong(longest_since, 0)) return false;
    longest->slot.shut();
    return true;
  }

  std::size_t connections_of(uid_t uid) const {
    std::size_t count = 0;
    for (auto const& worker : workers) {
      if (!worker.done.load() && worker.uid == uid) ++count;
    }
    return count;
  }

  void accept_loop() {
    uid_t const own_uid = ::getuid();
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      // With connections open the busy state is published four times a second; without, nothing changes.
      int const ready = ::poll(fds, 2, workers.empty() ? 1000 : 250);
      if (ready < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      reap_finished_workers();
      if (ready <= 0 || !(fds[0].revents & POLLIN)) {
        (void)balance(false);
        continue;
      }
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection.valid()) continue;
      auto const uid = loopback_peer_uid(connection.get());
      if (uid && *uid != own_uid && connections_of(*uid) >= kLoopbackMaxForeignConnections) continue;
      // Closed unanswered when no slot can be had; the player retries. A slot taken back is free once its
      // thread has seen the shut socket, a moment later.
      if (!balance(true)) continue;
      // Heads and short replies go out at once rather than waiting for the client's delayed ACK.
      int one = 1;
      ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Room for a whole range of the scheme's size in the socket, so a range leaves in one sendfile call
      // and the thread does not wake for every piece the player takes (the kernel caps it at wmem_max).
      int buffer_bytes = 4 << 20;
      ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
      Worker& worker = workers.emplace_back();
      worker.uid = uid;
      worker.slot.socket = connection.get();
      worker.slot.waiting_since.store(steady_nanoseconds(std::chrono::steady_clock::now()));
      worker.thread = std::thread([this, fd = connection.release(), &worker] {
        // sendfile(2) has no MSG_NOSIGNAL: a player that hangs up must not end the program.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        LoopbackConnection(fd, stop.get(), *state, host, pressure, worker.slot).run();
        worker.done.store(true);
      });
    }
    for (auto& worker : workers) worker.thread.join();
    workers.clear();
  }
};

Result<std::unique_ptr<VideoLoopbackServer>> VideoLoopbackServer::start(VideoSourceState& state) {
  auto impl = std::make_unique<Impl>();
  impl->state = &state;
  impl->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  impl->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->listener.valid() || !impl->stop.valid()) return fail("无法启动本地视频播放服务");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  ::inet_pton(AF_INET, kLoopbackAddress, &address.sin_addr);
  socklen_t length = sizeof address;
  if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl->listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail("无法启动本地视频播放服务");
  }
  impl->port = ntohs(address.sin_port);
  impl->host = std::string(kLoopbackAddress) + ":" + std::to_string(impl->port);
  Impl* raw = impl.get();
  raw->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<VideoLoopbackServer>(new VideoLoopbackServer(std::move(impl)));
}

VideoLoopbackServer::VideoLoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

VideoLoopbackServer::~VideoLoopbackServer() {
  std::uint64_t const one = 1;
  [[maybe_unused]] auto const written = ::write(impl_->stop.get(), &one, sizeof one);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
}

std::uint16_t VideoLoopbackServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string VideoLoopbackServer::url_of(std::string_view token) const {
  return "http://" + impl_->host + "/" + std::string(token);
}

Result<VideoLoopbackServer*> video_loopback_server(VideoSourceState& state) {
  std::lock_guard lock(state.server_mutex);
  if (!state.server) {
    auto started = ORV_TRY(VideoLoopbackServer::start(state));
    state.server = std::move(started);
  }
  return state.server.get();
}

}  // namespace orv
