/*
 * Answers requests of the app scheme from the stored interface assets. An address is reduced to an
 * asset key, the key is tried with fallbacks that end at the main page, and the key that was found
 * decides the content type. HTML pages also get fresh nonces in their text and a matching
 * Content-Security-Policy, so body and headers of one answer belong together. InterfaceAssetSource
 * wraps the same path for the host and draws its nonces from the system random source.
 */
#include "context/app_scheme.h"

#include <array>

#include "support/form_urlencoded.h"
#include "support/hex.h"
#include "support/text.h"

namespace orv {

namespace {

constexpr std::size_t kNonceBytes = 16;
constexpr std::string_view kPageKey = "/index.html";

// The path of the address: without scheme and authority, query and fragment.
std::string_view address_path(std::string_view url) {
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos &&
                                         url.find_first_of("/?#") > scheme_end) {
    url.remove_prefix(scheme_end + 3);
    auto path_start = url.find_first_of("/?#");
    url = path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
  }
  return url.substr(0, url.find_first_of("?#"));
}

// The asset key the address names before any fallback, and the decoded path it came from.
std::pair<std::string, std::string> asset_key_for(std::string_view url) {
  std::string_view raw = address_path(url);
  // Drops one trailing slash: "/docs/" becomes "/docs", which the fallbacks can find as
  // "/docs.html" or "/docs/index.html", and "/" becomes empty and so names the main page.
  if (raw.ends_with('/')) {
    raw.remove_suffix(1);
  }
  // Decoding comes after the cut at '?' and '#', so an encoded "%3F" stays part of the name
  // instead of starting a query.
  std::string path = utf8_lossy(percent_decode(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }
  return {"/" + path, path};
}

// Only a dot in the last path segment counts: "/v1.2/logo" has no extension. The result is a view
// into the key and is valid only as long as the key's text.
std::string_view extension_of(std::string_view key) {
  auto dot = key.rfind('.');
  if (dot == std::string_view::npos || key.find('/', dot) != std::string_view::npos) {
    return {};
  }
  return key.substr(dot + 1);
}

struct Nonces {
  std::vector<std::string> script;
  std::vector<std::string> style;
};

Result<std::string> fresh_nonce(RandomSource& random) {
  std::array<std::uint8_t, kNonceBytes> bytes{};
  if (auto filled = random.fill(bytes); !filled) {
    return fail("nonce unavailable: " + filled.error());
  }
  return hex_lower(bytes);
}

// Replaces every occurrence of `placeholder` with its own fresh nonce.
Status replace_placeholders(std::string& page, std::string_view placeholder, RandomSource& random,
                            std::vector<std::string>& nonces) {
  for (auto at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
    auto nonce = ORV_TRY(fresh_nonce(random));
    page.replace(at, placeholder.size(), nonce);
    // The search goes on behind the inserted nonce, so replaced text is not scanned again.
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return ok();
}

class InterfaceAssetSource final : public AssetSource {
 public:
  explicit InterfaceAssetSource(InterfaceAssets const& assets) : assets_(assets) {}

  std::optional<Asset> find(std::string_view path) const override {
    // Any failure, be it a missing page or a missing nonce, becomes nullopt here; its error text
    // does not reach the caller.
    auto response = serve_app_request(assets_, path, system_random());
    if (!response) {
      return std::nullopt;
    }
    Asset asset{.content_type = response->content_type,
                .body = std::string(response->body.begin(), response->body.end()),
                .headers = {}};
    // The asset keeps one value per header name, so the last of a repeated name wins. The
    // configured headers come last in the response and therefore replace computed ones of the same
    // name.
    for (auto& [name, value] : response->headers) {
      asset.headers.insert_or_assign(std::move(name), std::move(value));
    }
    return asset;
  }

 private:
  InterfaceAssets const& assets_;
};

}  // namespace

std::shared_ptr<AssetSource const> interface_asset_source(InterfaceAssets const& assets) {
  return std::make_shared<InterfaceAssetSource>(assets);
}

std::string_view asset_content_type(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Kind kKinds[] = {
      {"html", "text/html"},   {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
      {"svg", "image/svg+xml"}, {"webp", "image/webp"},    {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},  {"gif", "image/gif"},      {"ico", "image/x-icon"},     {"woff2", "font/woff2"},
      {"woff", "font/woff"},   {"ttf", "font/ttf"},       {"otf", "font/otf"},         {"ogg", "audio/ogg"},
      {"json", "application/json"}, {"wasm", "application/wasm"}, {"txt", "text/plain"},
  };
  std::string_view extension = extension_of(key);
  for (Kind const& kind : kKinds) {
    if (equals_ignore_ascii_case(kind.extension, extension)) {
      return kind.content_type;
    }
  }
  return "application/octet-stream";
}

Result<AppResponse> serve_app_request(InterfaceAssets const& assets, std::string_view url, RandomSource& random,
                                      SecuritySettings const& settings) {
  auto [key, path] = asset_key_for(url);
  std::string served_key = key;
  auto body = assets.get(key);
  // For "/settings" the tries are "/settings", "/settings.html", "/settings/index.html" and at
  // last "/index.html". A missing "/logo.png" is thus answered with the main page, as text/html.
  // served_key changes with each try because the content type and the policy below must describe
  // what was found, not what was asked for.
  for (std::string candidate : {key + ".html", key + "/index.html", std::string(kPageKey)}) {
    if (body) {
      break;
    }
    body = assets.get(candidate);
    served_key = std::move(candidate);
  }
  if (!body) {
    return fail("asset not found: " + path);
  }

  AppResponse response;
  response.content_type = std::string(asset_content_type(served_key));
  response.headers.emplace_back("Content-Type", response.content_type);
  if (served_key.ends_with(".html")) {
    std::string page(body->begin(), body->end());
    Nonces nonces;
    // Replacement records each nonce it writes, and the policy below lists exactly those. If the
    // random source fails, the request ends here and no page with an unreplaced placeholder is
    // sent.
    ORV_TRY(replace_placeholders(page, kScriptNoncePlaceholder, random, nonces.script));
    ORV_TRY(replace_placeholders(page, kStyleNoncePlaceholder, random, nonces.style));
    body->assign(page.begin(), page.end());

    // A copy, because the hashes and nonces added below belong to this one answer and must not
    // pile up in the shared settings.
    ContentSecurityPolicy policy = settings.csp;
    for (CspHashEntry const& hash : assets.csp_hashes(served_key)) {
      append_csp_source(policy, hash.kind == CspHashKind::Script ? "script-src" : "style-src", hash.source);
    }
    for (std::string const& nonce : nonces.script) {
      append_csp_source(policy, "script-src", "'nonce-" + nonce + "'");
    }
    for (std::string const& nonce : nonces.style) {
      append_csp_source(policy, "style-src", "'nonce-" + nonce + "'");
    }
    response.headers.emplace_back("Content-Security-Policy", serialize_csp(policy));
  }
  for (auto& header : settings.headers.to_list()) {
    response.headers.push_back(std::move(header));
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace orv
