#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/interface_assets.h"
#include "context/security_policy.h"
#include "host/asset_source.h"
#include "support/crypto.h"
#include "support/result.h"

namespace orv {

// The placeholders that a page of the interface writes as the nonce attribute of its own inline elements;
// each occurrence is replaced by a fresh nonce whenever the page is served.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ORV_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ORV_STYLE_NONCE__";

struct AppResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first, in sending order
  std::vector<std::uint8_t> body;
};

// Answers one request of the app scheme from the built-in interface. `url` is the request's address, whole
// ("app://localhost/index.html?thread=7") or as a path ("index.html?thread=7", "/", ""). Every address
// yields the page or an asset; the only failures are a table without its page ("asset not found: <path>")
// and a random source that cannot give a nonce.
Result<AppResponse> serve_app_request(InterfaceAssets const& assets, std::string_view url, RandomSource& random,
                                      SecuritySettings const& settings = security_settings());

// The app scheme's source of pages: `assets` served as `serve_app_request` does, nonces from the system
// random source. `assets` must outlive the source.
std::shared_ptr<AssetSource const> interface_asset_source(InterfaceAssets const& assets = builtin_interface_assets());

// The content type of an asset, by the extension of its key.
std::string_view asset_content_type(std::string_view key);

}  // namespace orv
