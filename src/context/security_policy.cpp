#include "context/security_policy.h"

#include <algorithm>

#include <fmt/format.h>

#include "build_settings.h"

namespace orv {

namespace {

// The media sources name the `orvenvideo` scheme in both forms a web view may use for it: as a scheme of
// its own ("orvenvideo://localhost/<token>", the form of this platform) and as the http host of web views
// that map custom schemes to http. The page's `fetch` reads byte ranges through the scheme (connect-src), and
// its player plays from the loopback endpoint of the registry (http://127.0.0.1 on a port chosen at start).
// Finished design videos are played from the Ark service's own https addresses.
ContentSecurityPolicy shipped_policy() {
  return {
      {"base-uri", "'none'"},
      {"connect-src", "ipc: http://ipc.localhost orvenvideo:"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data: blob: https:"},
      {"media-src", "'self' blob: orvenvideo: http://orvenvideo.localhost http://127.0.0.1:* https:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
}

// The loopback origins of the dev services that hand the page pictures and videos: the Ark stand-in (design
// images and finished videos) and the object store (design references).
std::string dev_services_media_origins() {
  int const first = build_settings::kDevServicesPort;
  return fmt::format("http://127.0.0.1:{} https://127.0.0.1:{}", first + 4, first + 5);
}

// The same policy, admitting the interface's development server over http and WebSocket, and the pictures
// and videos of the local dev services.
ContentSecurityPolicy development_policy() {
  ContentSecurityPolicy policy = shipped_policy();
  for (auto& [directive, sources] : policy) {
    if (directive == "connect-src") {
      sources = "ipc: http://ipc.localhost orvenvideo: http://localhost:1420 ws://localhost:1420";
    } else if (directive == "img-src" || directive == "media-src") {
      sources += ' ';
      sources += dev_services_media_origins();
    }
  }
  return policy;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SecurityHeaders::to_list() const {
  std::pair<char const*, std::optional<std::string> const*> const fields[] = {
      {"Access-Control-Allow-Credentials", &access_control_allow_credentials},
      {"Access-Control-Allow-Headers", &access_control_allow_headers},
      {"Access-Control-Allow-Methods", &access_control_allow_methods},
      {"Access-Control-Expose-Headers", &access_control_expose_headers},
      {"Access-Control-Max-Age", &access_control_max_age},
      {"Cross-Origin-Embedder-Policy", &cross_origin_embedder_policy},
      {"Cross-Origin-Opener-Policy", &cross_origin_opener_policy},
      {"Cross-Origin-Resource-Policy", &cross_origin_resource_policy},
      {"Permissions-Policy", &permissions_policy},
      {"Service-Worker-Allowed", &service_worker_allowed},
      {"Timing-Allow-Origin", &timing_allow_origin},
      {"X-Content-Type-Options", &x_content_type_options},
  };
  std::vector<std::pair<std::string, std::string>> list;
  for (auto const& [name, value] : fields) {
    if (value->has_value()) {
      list.emplace_back(name, **value);
    }
  }
  return list;
}

SecuritySettings const& security_settings() {
  static SecuritySettings const settings = [] {
    SecuritySettings s;
    s.csp = shipped_policy();
    s.dev_csp = development_policy();
    s.headers.permissions_policy = "camera=(), microphone=(self), geolocation=(), payment=(), usb=()";
    s.headers.x_content_type_options = "nosniff";
    return s;
  }();
  return settings;
}

std::string serialize_csp(ContentSecurityPolicy const& policy) {
  std::string header;
  for (auto const& [directive, sources] : policy) {
    if (!header.empty()) {
      header += "; ";
    }
    header += directive;
    if (!sources.empty()) {
      header += ' ';
      header += sources;
    }
  }
  return header;
}

void append_csp_source(ContentSecurityPolicy& policy, std::string_view directive, std::string_view source) {
  auto it = std::ranges::find(policy, directive, &std::pair<std::string, std::string>::first);
  if (it == policy.end()) {
    auto at = std::ranges::lower_bound(policy, directive, {}, &std::pair<std::string, std::string>::first);
    policy.emplace(at, std::string(directive), std::string(source));
    return;
  }
  if (!it->second.empty()) {
    it->second += ' ';
  }
  it->second += source;
}

}  // namespace orv
