/*
 * Elects one process per user and identifier as the primary by a non-blocking flock, and lets
 * later starts pass it their arguments over a Unix stream socket. The lock alone decides the role,
 * so the socket file is only replaced by the process that holds it. A second start sends one JSON
 * object, shuts down its writing side and waits for a reply that begins with "ok". The primary's
 * accept thread reads to the end of the stream, decodes it and delivers it with a function that
 * sends this reply; the plugin runs both on the main thread. The order of calls is start, serve,
 * close.
 */
#include "host/single_instance.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <optional>
#include <thread>
#include <utility>
#include <unistd.h>

#include "host/app_handle.h"
#include "support/files.h"
#include "support/json.h"
#include "support/os_error.h"

namespace orv {
namespace {

// read_to_end tests this after appending a chunk, so its string can pass the limit by up to one
// 8192-byte read before the message is dropped.
constexpr std::size_t kMaxHandOverBytes = 1024 * 1024;
// The whole message of one hand-over, from accept to its end: a peer that trickles bytes is dropped at this
// deadline, so it can hold a real second start for no longer.
constexpr auto kHandOverMessageDeadline = std::chrono::seconds(2);

Result<sockaddr_un> socket_address(std::filesystem::path const& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string const text = path.string();
  // The copy below includes the terminating NUL, so a text exactly as long as the array is refused
  // too: with Linux's 108-byte sun_path the longest path that fits has 107 bytes.
  if (text.size() >= sizeof address.sun_path) {
    return fail("single-instance socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// The kernel records these, not the peer's message. On the connecting side they describe the
// process that called listen, which is how a probe learns the primary's process id.
std::optional<ucred> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::nullopt;
  }
  return credentials;
}

// Only a process of the same user may hand over to us or answer us.
bool peer_is_same_user(int fd) {
  auto credentials = peer_credentials(fd);
  // A failed lookup counts as a different user.
  return credentials && credentials->uid == getuid();
}

// `socket_flags` may add SOCK_NONBLOCK: the connection then fails at once with EAGAIN instead of waiting
// while the listener's queue is full.
Result<UniqueFd> connect_to(std::filesystem::path const& path, int socket_flags = 0) {
  auto address = ORV_TRY(socket_address(path));
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | socket_flags, 0));
  if (!fd.valid()) {
    return fail(last_os_error_text());
  }
  if (connect(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    return fail(last_os_error_text());
  }
  return fd;
}

// A stream socket may take only part of the data, so the view is advanced by what was written
// until it is empty. False means that an unknown part may already have gone out.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which ends the
    // process by default; with it the send fails with EPIPE.
    ssize_t written = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads until the peer closes its side; empty optional on error, when more than `limit` bytes come, or when
// the peer has not finished by `deadline`.
std::optional<std::string> read_to_end(int fd, std::size_t limit,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  std::string data;
  char buffer[8192];
  while (true) {
    if (deadline) {
      // Computed anew on each pass, so bytes that arrive do not extend the deadline. Rounding up
      // matters at the end: 0.4 ms left becomes a 1 ms poll, where truncation would give 0 and
      // stop early.
      auto const left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      pollfd readable{.fd = fd, .events = POLLIN, .revents = 0};
      int ready = poll(&readable, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0) {
        return std::nullopt;
      }
    }
    // Without a deadline this blocks for as long as the peer keeps the connection open and silent.
    ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    if (count == 0) {
      return data;
    }
    data.append(buffer, static_cast<std::size_t>(count));
    // Exactly `limit` bytes still pass: with 64, a 64-byte answer is returned and a 65-byte one is
    // not.
    if (data.size() > limit) {
      return std::nullopt;
    }
  }
}

std::string encode_hand_over(HandOver const& handover) {
  Json message = {{"args", handover.arguments}, {"cwd", handover.working_directory}};
  // Arguments and paths on Linux need not be UTF-8, and the default strict handler would throw on
  // them. Here invalid bytes become U+FFFD, so the primary sees such a name altered.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<HandOver> decode_hand_over(std::string const& text) {
  // With exceptions off, malformed text gives a discarded value, which fails the is_object test
  // below.
  Json message = Json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array() ||
      !message.contains("cwd") || !message["cwd"].is_string()) {
    return std::nullopt;
  }
  HandOver handover;
  for (auto const& argument : message["args"]) {
    // One bad element rejects the whole message, since skipping it would shift the positions of
    // the arguments after it.
    if (!argument.is_string()) {
      return std::nullopt;
    }
    handover.arguments.push_back(argument.get<std::string>());
  }
  handover.working_directory = message["cwd"].get<std::string>();
  return handover;
}

}  // namespace

Result<std::filesystem::path> single_instance_dir() {
  // An unset, empty or relative value falls through to the temporary folder.
  if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime);
  }
  char const* temporary = std::getenv("TMPDIR");
  std::filesystem::path dir = std::filesystem::path(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") /
                              ("orvendale-" + std::to_string(getuid()));
  // EEXIST is the normal case after the first start; whether the existing folder may be used is
  // decided by the checks below.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(last_os_error_text());
  }
  // lstat does not follow a link, so a link fails the directory test even when it points to a
  // folder. The mode must give group and others nothing: 0700 & 077 is 0, while 0750 & 077 is 050
  // and is refused.
  struct stat status{};
  if (lstat(dir.c_str(), &status) != 0) {
    return fail(last_os_error_text());
  }
  // Someone else's folder, or a link planted in our place, is never used.
  if (!S_ISDIR(status.st_mode) || status.st_uid != getuid() || (status.st_mode & 077) != 0) {
    return fail("unsafe runtime folder: " + dir.string());
  }
  return dir;
}

Result<std::filesystem::path> single_instance_socket_path(std::string_view identifier) {
  auto dir = ORV_TRY(single_instance_dir());
  return dir / (std::string(identifier) + "-siw");
}

OtherInstance find_other_instance_pid(std::string_view identifier) {
  auto path = single_instance_socket_path(identifier);
  if (!path) {
    return {};
  }
  // Never wait here: a hung instance's queue fills up with the starts it does not accept, and the watchdog
  // that asks must still reach its box.
  auto fd = connect_to(*path, SOCK_NONBLOCK);
  if (!fd) {
    return {};
  }
  auto credentials = peer_credentials(fd->get());
  // Linux reports pid 0 for a peer that this pid namespace cannot see, which is no id a caller
  // could use.
  if (!credentials || credentials->pid <= 0 || credentials->uid != getuid()) {
    return {};
  }
  auto pid = static_cast<std::uint32_t>(credentials->pid);
  return {.found = credentials->pid != getpid(), .pid = pid};
}

// Shared by the SingleInstance and its accept thread, so the lock and the listening descriptor
// stay in place for the thread when the SingleInstance is destroyed first.
struct SingleInstance::Listener {
  UniqueFd lock;
  UniqueFd socket;
  std::filesystem::path socket_path;
  // Atomic because close() sets it while the accept thread reads it.
  std::atomic<bool> closed = false;
};

SingleInstance::~SingleInstance() = default;

// An error means that the lock or the socket could not be set up. A hand-over that fails is no
// error but the role Unreached, so the caller can go on without a primary.
Result<std::unique_ptr<SingleInstance>> SingleInstance::start(std::string_view identifier, HandOver const& mine) {
  auto path = ORV_TRY(single_instance_socket_path(identifier));
  std::filesystem::path lock_path = path.string() + ".lock";
  // The lock file is never removed: a start that created a new file under the same name could lock
  // that one while the old one is still held. O_CLOEXEC matters too, as a flock lasts until every
  // inherited copy of the descriptor is closed.
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    return fail("cannot open the single-instance lock " + lock_path.string() + ": " + last_os_error_text());
  }
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      return fail("cannot take the single-instance lock: " + last_os_error_text());
    }
    // Another instance runs: hand over and wait for it to take the start.
    auto connection = connect_to(path);
    if (!connection || !peer_is_same_user(connection->get())) {
      return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Unreached));
    }
    // The shutdown is the end of the message for the primary, which reads until then; without it
    // the primary would drop the message at its deadline.
    bool sent = send_all(connection->get(), encode_hand_over(mine)) && shutdown(connection->get(), SHUT_WR) == 0;
    // No deadline here, as the answer comes only after the primary's main thread has handled the
    // start. A connection closed without an answer gives an empty string, hence Unreached.
    auto answer = sent ? read_to_end(connection->get(), 64) : std::nullopt;
    Role role = answer && answer->starts_with("ok") ? Role::HandedOver : Role::Unreached;
    return std::unique_ptr<SingleInstance>(new SingleInstance(role));
  }

  auto address = ORV_TRY(socket_address(path));
  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) {
    return fail("cannot create the single-instance socket: " + last_os_error_text());
  }
  // The lock is ours, so a socket file left there is stale.
  unlink(path.c_str());
  // bind creates the socket file and fails with EADDRINUSE when the name exists, which is why the
  // stale one is removed first.
  if (bind(socket_fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    return fail("cannot bind the single-instance socket " + path.string() + ": " + last_os_error_text());
  }
  // The mode is narrowed before listen, because connections are refused until then and none can
  // come in under the mode the umask left.
  if (chmod(path.c_str(), 0600) != 0 || listen(socket_fd.get(), 16) != 0) {
    std::string error = last_os_error_text();
    unlink(path.c_str());
    return fail("cannot listen on the single-instance socket: " + error);
  }
  auto instance = std::unique_ptr<SingleInstance>(new SingleInstance(Role::Primary));
  instance->listener_ = std::make_shared<Listener>();
  instance->listener_->lock = std::move(lock);
  instance->listener_->socket = std::move(socket_fd);
  instance->listener_->socket_path = path;
  return instance;
}

void SingleInstance::serve(Deliver deliver) {
  if (!listener_) {
    return;
  }
  // Detached and never joined: it sits in accept() for the rest of the run.
  std::thread([listener = listener_, deliver = std::move(deliver)] {
    while (!listener->closed) {
      int accepted = accept4(listener->socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return;
      }
      // Shared because the acknowledgement runs later, on another thread, and needs the connection
      // after this pass of the loop has ended.
      auto connection = std::make_shared<UniqueFd>(accepted);
      if (!peer_is_same_user(connection->get())) {
        continue;
      }
      auto text = read_to_end(connection->get(), kMaxHandOverBytes,
                              std::chrono::steady_clock::now() + kHandOverMessageDeadline);
      // An empty message is a probe for our process id (the start-up watchdog).
      auto handover = text && !text->empty() ? decode_hand_over(*text) : std::nullopt;
      if (!handover) {
        continue;
      }
      deliver(std::move(*handover), [connection] {
        send_all(connection->get(), "ok\n");
        // The second start reads until the connection closes, so the reply alone would not release
        // it.
        connection->reset();
      });
    }
  }).detach();
}

void SingleInstance::close() {
  // exchange returns the old value, so only the first call unlinks. A thread blocked in accept is
  // not woken; it looks at the flag between connections.
  if (listener_ && !listener_->closed.exchange(true)) {
    unlink(listener_->socket_path.c_str());
  }
}

namespace {

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}

  std::string_view name() const override { return "single-instance"; }

  Result<std::optional<int>> initialize(PluginInit const& init) override {
    HandOver mine{.arguments = init.arguments, .working_directory = init.working_directory.string()};
    auto instance = SingleInstance::start(init.context.config.identifier, mine);
    if (!instance) {
      // Without a usable runtime folder the program still starts, only without the hand-over.
      std::fprintf(stderr, "single instance unavailable: %s\n", instance.error().c_str());
      return std::optional<int>();
    }
    if ((*instance)->role() == SingleInstance::Role::HandedOver) {
      // The value is the exit code that ends this start; an empty optional lets the program go on.
      return std::optional<int>(0);
    }
    // An Unreached instance is kept as well, but it has no listener, so serve and close do nothing
    // for it.
    instance_ = std::move(*instance);
    AppHandle* app = &init.app;
    instance_->serve([app, callback = callback_](HandOver handover, std::function<void()> acknowledge) {
      // The callback runs before the acknowledgement, so the second start ends only once its
      // arguments have been handled. `app` is a plain pointer and must stay valid for as long as
      // hand-overs can arrive.
      app->run_on_main_thread([app, callback, handover = std::move(handover), acknowledge = std::move(acknowledge)] {
        if (callback) {
          callback(*app, handover.arguments, handover.working_directory);
        }
        acknowledge();
      });
    });
    return std::optional<int>();
  }

  void on_exit(AppHandle&) override {
    if (instance_) {
      instance_->close();
    }
  }

 private:
  SecondInstanceCallback callback_;
  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace orv
