#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orv {

// One file of the built interface, ready to serve.
struct Asset {
  std::string content_type;                   // "text/html; charset=utf-8"
  std::string body;                           // decoded bytes
  std::map<std::string, std::string> headers;  // further response headers (CSP, caching)
};

// Where the app scheme takes its pages from: the built-in interface, or a placeholder before it exists.
// Safe to call from any thread.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // `path` without the leading slash and without query or fragment ("index.html", "assets/app.js").
  virtual std::optional<Asset> find(std::string_view path) const = 0;
};

}  // namespace orv
