#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "host/app_handle.h"
#include "host/asset_source.h"
#include "host/uri_scheme.h"

namespace orv {

// The schemes of the GTK backend: registers `scheme` on `context` as secure and CORS-enabled, its requests
// answered by `handler` (with `app`) on the main thread. A handler that throws is a reported panic and a 500.
void register_gtk_uri_scheme(WebKitWebContext* context, AppHandle& app, std::string const& scheme,
                             SchemeHandler handler);

// The "app" scheme: the interface's assets by path ("/" is index.html); HEAD answers without a body.
SchemeHandler app_asset_scheme_handler(std::shared_ptr<AssetSource const> assets);

}  // namespace orv
