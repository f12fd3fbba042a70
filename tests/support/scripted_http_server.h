#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/json.h"

namespace httplib {
class Server;
}

namespace orv::testing {

struct ScriptedChunk {
  std::chrono::milliseconds pause_before{0};
  std::string bytes;
};

// One canned answer. Configure it before the client sends the request it answers.
class ScriptedAnswer {
 public:
  ScriptedAnswer& status(int code);
  ScriptedAnswer& body(std::string bytes, std::string content_type = "text/plain");
  ScriptedAnswer& json(Json const& value);
  // Repeated names are sent as repeated header lines (several Set-Cookie).
  ScriptedAnswer& header(std::string name, std::string value);
  ScriptedAnswer& cookie(std::string set_cookie_value) { return header("Set-Cookie", std::move(set_cookie_value)); }
  // Waits this long before sending anything (the response head is late).
  ScriptedAnswer& delay_head(std::chrono::milliseconds delay);
  // Sends the body chunked, piece by piece, each after its pause (server-sent events, trickles, stalls).
  ScriptedAnswer& chunk(std::string bytes, std::chrono::milliseconds pause_before = {});
  ScriptedAnswer& chunks(std::vector<std::string> const& pieces, std::chrono::milliseconds pause_between);
  // After the chunks, sends `piece` `times` times more without pause, from one copy (huge bodies).
  ScriptedAnswer& repeat_chunk(std::string piece, std::size_t times);
  ScriptedAnswer& content_type(std::string type);
  // Closes the connection without any answer (after the head delay, if any).
  ScriptedAnswer& drop_before_head();
  // Closes the connection after the chunks sent so far, leaving the chunked body unfinished.
  ScriptedAnswer& drop_after_chunks();
  // Answers every later request too instead of being used up by one.
  ScriptedAnswer& always();

 private:
  friend class ScriptedHttpServer;
  int status_ = 200;
  HttpHeaders headers_;
  std::string body_;
  std::string content_type_ = "text/plain";
  std::chrono::milliseconds head_delay_{0};
  std::vector<ScriptedChunk> chunks_;
  std::string repeated_piece_;
  std::size_t repeat_times_ = 0;
  bool chunked_ = false;
  bool drop_before_head_ = false;
  bool drop_after_chunks_ = false;
  bool always_ = false;
};

// A route's queue of answers: `server.on("POST", "/api/x").reply(200, R"({"ok":true})")`.
class ScriptedRoute {
 public:
  // A new answer at the end of the queue (status, body, content type "application/json").
  ScriptedAnswer& reply(int status, std::string body = {}, std::string content_type = "application/json");
  ScriptedAnswer& reply_json(int status, Json const& value);
  // A chunked answer with `pause_between` before every piece after the first.
  ScriptedAnswer& stream(int status, std::vector<std::string> const& pieces, std::chrono::milliseconds pause_between,
                         std::string content_type = "text/event-stream");
  ScriptedAnswer& drop();

 private:
  friend class ScriptedHttpServer;
  std::mutex* mutex_ = nullptr;  // the server's
  std::deque<std::shared_ptr<ScriptedAnswer>> answers_;
};

struct ReceivedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string bytes;
};

struct ReceivedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw text after '?', empty when none
  std::string target;  // the request target as sent: path and query, still percent-encoded
  std::multimap<std::string, std::string> params;  // decoded query (and form) parameters
  HttpHeaders headers;
  std::string body;
  std::vector<ReceivedPart> parts;  // multipart/form-data fields, ordered by name
  int remote_port = 0;  // the client's port: equal ports mean one reused connection

  std::optional<std::string> header(std::string_view name) const { return find_http_header(headers, name); }
  Result<Json> json() const;
};

// A loopback HTTP/1.1 server on a free port that plays canned answers per method and path and records every
// request it receives. Unmatched requests get the fallback answer (404 unless set).
class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(ScriptedHttpServer const&) = delete;
  ScriptedHttpServer& operator=(ScriptedHttpServer const&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  ScriptedRoute& on(std::string const& method, std::string const& path);
  // Answers every request that no route answers.
  ScriptedAnswer& fallback();

  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> requests_to(std::string const& method, std::string const& path) const;
  // Waits until at least `count` requests arrived; false on timeout.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_requests();

 private:
  std::shared_ptr<ScriptedAnswer> next_answer(std::string const& method, std::string const& path);
  void record(ReceivedRequest request);
  // Sleeps unless the server is shutting down; false when it is.
  bool pause(std::chrono::milliseconds duration);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, ScriptedRoute> routes_;
  std::shared_ptr<ScriptedAnswer> fallback_;
  std::vector<ReceivedRequest> received_;
};

}  // namespace orv::testing
