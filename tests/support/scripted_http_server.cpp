/*
 * Plays scripted answers over real loopback sockets, using a cpp-httplib server that runs on its
 * own thread. Each request is first recorded, which wakes any test waiting for it, then takes an
 * answer from its route's queue or the fallback, sits out the head delay, and is dropped, sent
 * whole or streamed in chunks. One mutex guards the routes, their queues and the received list,
 * and one condition variable signals both arrivals and shutdown. The setters of an answer take no
 * lock, so they must have run before a worker can pick that answer.
 */
#include "tests/support/scripted_http_server.h"

#include <signal.h>
#include <sys/socket.h>

#include <stdexcept>

#include <httplib.h>

#include "tools/dev-services/http_helpers.h"

namespace orv::testing {

namespace {

// The client sees the connection close without any answer. `remote_port` 0 selects every connection.
void shut_down_connections(int local_port, int remote_port) {
  dev_services::for_each_socket(local_port, dev_services::SocketKind::Connected, [remote_port](int fd, int peer) {
    // shutdown() ends both directions but leaves the descriptor open, so httplib still owns and
    // closes it. A close() here could let the number be reused while httplib still holds it.
    if (remote_port == 0 || peer == remote_port) shutdown(fd, SHUT_RDWR);
  });
}

}  // namespace

ScriptedAnswer& ScriptedAnswer::status(int code) {
  status_ = code;
  return *this;
}

// Sets the content type too, so a content_type() call has to come after this one to take effect.
ScriptedAnswer& ScriptedAnswer::body(std::string bytes, std::string content_type) {
  body_ = std::move(bytes);
  content_type_ = std::move(content_type);
  return *this;
}

ScriptedAnswer& ScriptedAnswer::json(Json const& value) { return body(value.dump(), "application/json"); }

ScriptedAnswer& ScriptedAnswer::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

ScriptedAnswer& ScriptedAnswer::delay_head(std::chrono::milliseconds delay) {
  head_delay_ = delay;
  return *this;
}

// Makes the answer chunked for good: body_ is then not sent, whatever the order of the setter
// calls.
ScriptedAnswer& ScriptedAnswer::chunk(std::string bytes, std::chrono::milliseconds pause_before) {
  chunked_ = true;
  chunks_.push_back({pause_before, std::move(bytes)});
  return *this;
}

ScriptedAnswer& ScriptedAnswer::chunks(std::vector<std::string> const& pieces, std::chrono::milliseconds pause_between) {
  // Set here as well, so that an empty list still gives a chunked answer, one without pieces.
  chunked_ = true;
  for (auto const& piece : pieces) {
    // chunk() grows chunks_, so only the very first piece of the answer goes without a pause. Two
    // pieces at 50 ms get pauses of 0 and 50; after an earlier chunk() both would get 50.
    chunk(piece, chunks_.empty() ? std::chrono::milliseconds(0) : pause_between);
  }
  return *this;
}

ScriptedAnswer& ScriptedAnswer::content_type(std::string type) {
  content_type_ = std::move(type);
  return *this;
}

ScriptedAnswer& ScriptedAnswer::drop_before_head() {
  drop_before_head_ = true;
  return *this;
}

// Holds one piece and one count, so a second call replaces the first. The repeats follow all of
// chunks_, even those added later.
ScriptedAnswer& ScriptedAnswer::repeat_chunk(std::string piece, std::size_t times) {
  chunked_ = true;
  repeated_piece_ = std::move(piece);
  repeat_times_ = times;
  return *this;
}

ScriptedAnswer& ScriptedAnswer::drop_after_chunks() {
  chunked_ = true;
  drop_after_chunks_ = true;
  return *this;
}

ScriptedAnswer& ScriptedAnswer::always() {
  always_ = true;
  return *this;
}

// The queue owns the answer, and a running request shares it. The returned reference is good only
// while one of them still holds it.
ScriptedAnswer& ScriptedRoute::reply(int status, std::string body, std::string content_type) {
  auto answer = std::make_shared<ScriptedAnswer>();
  answer->status(status).body(std::move(body), std::move(content_type));
  // The mutex pointer is filled in by ScriptedHttpServer::on(), so a route works only when
  // obtained there.
  std::lock_guard lock(*mutex_);
  answers_.push_back(answer);
  return *answer;
}

ScriptedAnswer& ScriptedRoute::reply_json(int status, Json const& value) { return reply(status, value.dump()); }

ScriptedAnswer& ScriptedRoute::stream(int status, std::vector<std::string> const& pieces,
                                      std::chrono::milliseconds pause_between, std::string content_type) {
  return reply(status, {}, std::move(content_type)).chunks(pieces, pause_between);
}

// The status 0 is never sent: the handler returns for a dropped answer before it reads the status.
ScriptedAnswer& ScriptedRoute::drop() { return reply(0).drop_before_head(); }

Result<Json> ReceivedRequest::json() const {
  try {
    return Json::parse(body);
  } catch (std::exception const& error) {
    return fail(error.what());
  }
}

ScriptedHttpServer::ScriptedHttpServer() : server_(std::make_unique<httplib::Server>()) {
  // Writing to a connection that the peer or a drop has closed would otherwise kill the test
  // process. The setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  fallback_ = std::make_shared<ScriptedAnswer>();
  fallback_->status(404).body("no scripted answer");

  // Idle keep-alive connections each hold a worker: keep plenty, so pooled clients never starve the server.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_max_count(1000);
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(30);

  // Runs on the pool's worker threads, several at a time, so shared state is reached only through
  // record(), next_answer() and pause(), which lock.
  auto handle = [this](httplib::Request const& request, httplib::Response& response) {
    ReceivedRequest received;
    received.method = request.method;
    received.path = request.path;
    received.target = request.target;
    // "/a?x=1&y" gives "x=1&y"; both "/a" and "/a?" leave the query empty.
    if (auto mark = request.target.find('?'); mark != std::string::npos) received.query = request.target.substr(mark + 1);
    received.params.insert(request.params.begin(), request.params.end());
    for (auto const& [name, value] : request.headers) {
      // cpp-httplib adds these itself; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      received.headers.emplace_back(name, value);
    }
    received.body = request.body;
    for (auto const& [name, file] : request.files) {
      received.parts.push_back({file.name, file.filename, file.content_type, file.content});
    }
    received.remote_port = request.remote_port;
    // Recorded before the answer is chosen or delayed, so a waiting test sees the request even
    // when its answer is late or dropped.
    record(std::move(received));

    auto answer = next_answer(request.method, request.path);
    if (!pause(answer->head_delay_)) return;
    if (answer->drop_before_head_) {
      // The client's port singles out this connection among all those that share the server's
      // port.
      shut_down_connections(request.local_port, request.remote_port);
      response.status = 500;  // never reaches the client
      return;
    }
    response.status = answer->status_;
    for (auto const& [name, value] : answer->headers_) response.headers.emplace(name, value);
    if (!answer->chunked_) {
      response.set_content(answer->body_, answer->content_type_);
      return;
    }
    // httplib calls the provider again and again until it finishes or returns false; next and
    // repeated keep the position between calls. Two chunks and three repeats make five writes, and
    // the sixth call ends the body. The captured shared_ptr keeps the answer alive after it has
    // left the queue.
    response.set_chunked_content_provider(
        answer->content_type_,
        [this, answer, next = std::size_t{0}, repeated = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (next < answer->chunks_.size()) {
            auto const& piece = answer->chunks_[next++];
            if (!pause(piece.pause_before)) return false;
            return sink.write(piece.bytes.data(), piece.bytes.size());
          }
          if (repeated < answer->repeat_times_) {
            ++repeated;
            return sink.write(answer->repeated_piece_.data(), answer->repeated_piece_.size());
          }
          // Without done() the closing chunk is not written, so the client can tell that the body
          // was cut short.
          if (answer->drop_after_chunks_) return false;
          sink.done();
          return true;
        });
  };
  // httplib also sends HEAD requests to the GET handlers, which is why HEAD has no registration of
  // its own.
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Patch(".*", handle);
  server_->Delete(".*", handle);
  server_->Options(".*", handle);

  // Binding before the thread starts makes the port known when the constructor returns, and a
  // failure can throw with no thread to join.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("scripted HTTP server: cannot bind a loopback port");
  // cpp-httplib listens with a backlog of 5: a burst of parallel clients would wait for SYN retries.
  dev_services::for_each_socket(port_, dev_services::SocketKind::Listening, [](int fd, int) { listen(fd, SOMAXCONN); });
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // stop() acts only on a running server, so a server destroyed right away must have got this far
  // first. The wait is limited to five seconds.
  while (!server_->is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a pause() about to sleep cannot miss it. The order then matters:
    // wake the pauses, stop accepting, end idle connections, join. Joining earlier could wait out
    // the 30-second keep-alive.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  // Workers wait out idle keep-alive connections of clients that outlive the server; end those now.
  shut_down_connections(port_, 0);
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

ScriptedRoute& ScriptedHttpServer::on(std::string const& method, std::string const& path) {
  std::lock_guard lock(mutex_);
  // Creates the route on first use and returns the same one later, so further replies join its
  // queue. Map nodes do not move, so the reference stays valid as routes are added.
  auto& route = routes_[{method, path}];
  route.mutex_ = &mutex_;
  return route;
}

ScriptedAnswer& ScriptedHttpServer::fallback() {
  std::lock_guard lock(mutex_);
  return *fallback_;
}

std::shared_ptr<ScriptedAnswer> ScriptedHttpServer::next_answer(std::string const& method, std::string const& path) {
  std::lock_guard lock(mutex_);
  auto route = routes_.find({method, path});
  // A HEAD request uses up an answer of the GET route, but only if no HEAD route exists. A HEAD
  // route with an empty queue gives the fallback instead.
  if (route == routes_.end() && method == "HEAD") route = routes_.find({"GET", path});
  if (route == routes_.end() || route->second.answers_.empty()) return fallback_;
  auto& answers = route->second.answers_;
  auto answer = answers.front();
  // An always() answer stays at the front, so answers queued behind it are not reached.
  if (!answer->always_) answers.pop_front();
  return answer;
}

void ScriptedHttpServer::record(ReceivedRequest request) {
  {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(request));
  }
  changed_.notify_all();
}

bool ScriptedHttpServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // Acts as a sleep that shutdown can cut short. The lock is released while waiting, so other
  // requests go on meanwhile.
  changed_.wait_for(lock, duration, [this] { return stopping_; });
  return !stopping_;
}

std::vector<ReceivedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<ReceivedRequest> ScriptedHttpServer::requests_to(std::string const& method, std::string const& path) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedRequest> matching;
  for (auto const& request : received_) {
    // The path is compared without its query, and a HEAD request served by a GET route is still
    // listed as HEAD.
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

bool ScriptedHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts what has arrived since the last clear_requests(), including requests that came before
  // this call.
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

void ScriptedHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

}  // namespace orv::testing
