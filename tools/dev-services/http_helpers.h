#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace orv::dev_services {

// Compact UTF-8 JSON with the given status.
void reply_json(httplib::Response& response, int status, Json const& body);
// The account and community services' failure envelope: {"code":..,"message":..,"success":false}.
void reply_failure(httplib::Response& response, int status, std::string_view code, std::string_view message);
// {"data":..,"success":true}
void reply_success(httplib::Response& response, Json data);

// The token of an "Authorization: Bearer <token>" header; absent when there is none or it is blank.
std::optional<std::string> bearer_token(httplib::Request const& request);

// The body as one JSON document; the failure text is the reader's.
Result<Json> request_json(httplib::Request const& request);

// A string member, absent when missing or of another type.
std::optional<std::string> string_member(Json const& object, char const* name);

// Random lowercase hex of `bytes` random bytes, for tokens, keys and ids.
std::string random_hex(std::size_t bytes);

// cpp-httplib keeps its sockets to itself; these find ours among the process's descriptors by their local
// port: the listening socket, or the accepted connections (each handed over with its peer's port).
enum class SocketKind { Listening, Connected };
void for_each_socket(int local_port, SocketKind kind, std::function<void(int fd, int peer_port)> const& action);

// Closes the connection that carries `request`: the client sees it end without any (further) answer.
void shut_down_connection(httplib::Request const& request);

// "scheme://host:port" of a base URL ("http://127.0.0.1:17862/v1" -> "http://127.0.0.1:17862").
std::string origin_of(std::string_view base_url);

}  // namespace orv::dev_services
