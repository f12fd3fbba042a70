#include "tools/dev-services/http_helpers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <httplib.h>

#include "support/crypto.h"
#include "support/hex.h"
#include "support/text.h"

namespace orv::dev_services {

namespace {

int socket_port(sockaddr_storage const& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in const&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 const&>(address).sin6_port);
  return -1;
}

}  // namespace

void for_each_socket(int local_port, SocketKind kind, std::function<void(int fd, int peer_port)> const& action) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (dirent* entry = readdir(fds)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 || socket_port(local) != local_port) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    bool const has_peer = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0;
    if (has_peer == (kind == SocketKind::Connected)) action(fd, has_peer ? socket_port(peer) : 0);
  }
  closedir(fds);
}

void shut_down_connection(httplib::Request const& request) {
  for_each_socket(request.local_port, SocketKind::Connected, [&](int fd, int peer_port) {
    if (peer_port == request.remote_port) shutdown(fd, SHUT_RDWR);
  });
}

void reply_json(httplib::Response& response, int status, Json const& body) {
  response.status = status;
  response.set_content(to_compact_json(body), "application/json; charset=utf-8");
}

void reply_failure(httplib::Response& response, int status, std::string_view code, std::string_view message) {
  reply_json(response, status, Json{{"success", false}, {"code", code}, {"message", message}});
}

void reply_success(httplib::Response& response, Json data) {
  reply_json(response, 200, Json{{"success", true}, {"data", std::move(data)}});
}

std::optional<std::string> bearer_token(httplib::Request const& request) {
  if (!request.has_header("Authorization")) return std::nullopt;
  std::string const value = request.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!starts_with_ignore_ascii_case(value, kScheme)) return std::nullopt;
  std::string_view token = trim_ascii_whitespace(std::string_view(value).substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

Result<Json> request_json(httplib::Request const& request) { return parse_json(request.body); }

std::optional<std::string> string_member(Json const& object, char const* name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  if (!random_source().fill(buffer)) throw std::runtime_error("random source failed");
  return hex_lower(buffer);
}

std::string origin_of(std::string_view base_url) {
  auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(base_url);
  auto path_start = base_url.find('/', scheme_end + 3);
  return std::string(base_url.substr(0, path_start));
}

}  // namespace orv::dev_services
