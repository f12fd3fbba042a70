#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace orv {

enum class HostKind {
  None,    // no authority at all ("mailto:x", "foo:/p")
  Empty,   // an authority with an empty host ("file:///p", "foo:///p")
  Domain,  // lower-cased ASCII, IDNA-encoded when the input was not ASCII
  Ipv4,
  Ipv6,
  Opaque,  // the host of a non-special scheme, percent-encoded as given
};

// A URL as the WHATWG URL Standard parses it, for the subset this program needs: the special schemes
// (http, https, ws, wss, ftp, file) in full and other schemes with their hosts or opaque paths.
// Values are immutable; every accessor returns the serialised component.
class Url {
 public:
  // The failure text is a short English description (callers wrap it in their own message).
  static Result<Url> parse(std::string_view input);
  // Resolves `input` as a reference relative to `base` (redirect targets, links).
  static Result<Url> parse(std::string_view input, Url const& base);

  std::string const& href() const { return href_; }
  std::string const& scheme() const { return scheme_; }  // lower case, without ':'
  bool is_special() const;
  std::string const& username() const { return username_; }
  std::string const& password() const { return password_; }
  HostKind host_kind() const { return host_kind_; }
  // Empty for HostKind::None and HostKind::Empty; IPv6 addresses come with their brackets.
  std::string const& host() const { return host_; }
  // Absent when the URL has none or it is the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  std::optional<std::uint16_t> port_or_default() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  std::string path() const;
  // Without the leading '?' / '#'; absent differs from empty ("http://a/?" has an empty query).
  std::optional<std::string> const& query() const { return query_; }
  std::optional<std::string> const& fragment() const { return fragment_; }
  // "scheme://host[:port]" for http, https, ws, wss and ftp; absent (an opaque origin) otherwise.
  std::optional<std::string> origin() const;

  friend bool operator==(Url const& a, Url const& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::None;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> path_segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The default port of a special scheme ("http" -> 80); absent for "file" and non-special schemes.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme);

}  // namespace orv
