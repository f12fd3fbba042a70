// The schemes of the GTK backend: the app's assets and the program's own schemes, answered on the main thread.
#include "host/gtk_schemes.gtk.h"

#include <glib.h>

#include <string>
#include <utility>

#include "host/gobject_ptr.gtk.h"
#include "support/panic.h"

namespace orv {
namespace {

// Turns each WebKit request for a registered scheme into a SchemeRequest, gives it to the handler
// bound at registration, and sends the SchemeResponse back as an in-memory stream. The binding is
// the callback's data and goes when WebKit drops the registration; it holds the app by address, so
// the app must outlive it. A handler answers directly or through `deferred`, and both ways end in
// finish_scheme_request.
struct SchemeBinding {
  AppHandle* app;
  SchemeHandler handler;
};

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response);

SchemeResponse serve_asset(AssetSource const* assets, SchemeRequest const& request) {
  std::string path = request.path;
  // Asset keys have no leading slash: "//js/a.js" is looked up as "js/a.js", and "/" becomes empty
  // and so "index.html".
  while (!path.empty() && path.front() == '/') {
    path.erase(path.begin());
  }
  if (path.empty()) {
    path = "index.html";
  }
  auto asset = assets != nullptr ? assets->find(path) : std::nullopt;
  if (!asset) {
    return not_found_response();
  }
  SchemeResponse response{.status = 200, .content_type = asset->content_type, .headers = asset->headers, .body = {},
                          .ordered_headers = {}, .deferred = {}};
  // A HEAD answer keeps the status, type and headers of the GET, but its stream is empty and its
  // length 0.
  if (request.method != "HEAD") {
    response.body = std::move(asset->body);
  }
  return response;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  SchemeRequest incoming;
  incoming.uri = webkit_uri_scheme_request_get_uri(request);
  incoming.path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  char const* method = webkit_uri_scheme_request_get_http_method(request);
  incoming.method = method != nullptr ? method : "GET";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    char const* name = nullptr;
    char const* value = nullptr;
    // Names are lower-cased so that handlers need one spelling: "Range" is stored under "range".
    // Of a repeated header the last value stays.
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
      std::string key(name);
      for (char& c : key) {
        c = static_cast<char>(g_ascii_tolower(c));
      }
      incoming.headers[key] = value;
    }
  }
  SchemeResponse response;
  // An exception must not unwind into WebKit's C frames. The assignment has not happened then, so
  // `deferred` is still unset and the 500 goes out directly below.
  try {
    response = binding->handler(*binding->app, incoming);
  } catch (...) {
    report_panic(panic_info_from(std::current_exception()));
    response.status = 500;
    response.body = "Internal Server Error";
  }
  if (response.deferred) {
    // The request stays alive until the answer comes back to the main thread.
    auto* pending = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    AppHandle* app = binding->app;
    auto deferred = std::move(response.deferred);
    // The callback must be called exactly once: each call finishes the request and gives up the
    // single reference taken above.
    deferred([app, pending](SchemeResponse answer) {
      app->run_on_main_thread([pending, answer = std::move(answer)]() mutable {
        finish_scheme_request(pending, std::move(answer));
        g_object_unref(pending);
      });
    });
    return;
  }
  finish_scheme_request(request, std::move(response));
}

void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  // The body moves to the heap because the stream reads it after this function returns. The GBytes
  // borrows the string's memory without a copy and destroys the string with its last reference.
  gpointer body_data = make_callback_data<std::string>(std::move(response.body));
  auto* body = static_cast<std::string*>(body_data);
  gint64 const length = static_cast<gint64>(body->size());
  GObjectPtr<GBytes, g_bytes_unref> bytes(
      g_bytes_new_with_free_func(body->data(), body->size(), &destroy_callback_data<std::string>, body_data));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> answer(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
    soup_message_headers_replace(headers, "Content-Type", response.content_type.c_str());
  }
  // These replace, so a "Content-Type" here overrides the header set above.
  for (auto const& [name, value] : response.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  // These append, so a name may repeat: two "Set-Cookie" entries stay two headers, in order.
  for (auto const& [name, value] : response.ordered_headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // The response takes ownership of `headers`, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace

void register_gtk_uri_scheme(WebKitWebContext* context, AppHandle& app, std::string const& scheme,
                             SchemeHandler handler) {
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_scheme_request,
                                         make_callback_data<SchemeBinding>(SchemeBinding{&app, std::move(handler)}),
                                         &destroy_callback_data<SchemeBinding>);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

SchemeHandler app_asset_scheme_handler(std::shared_ptr<AssetSource const> assets) {
  // The handler shares ownership of the assets, which keeps the raw pointer valid during each
  // call; a null source answers every path as not found.
  return [assets = std::move(assets)](AppHandle&, SchemeRequest const& request) {
    return serve_asset(assets.get(), request);
  };
}

}  // namespace orv
