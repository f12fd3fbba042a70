#include "requests.h"

namespace pf {
namespace {

std::optional<std::string> root_reference(Json const& args) {
  return args.is_object() && args.contains("rootRef") ? text_arg(args, "rootRef") : text_arg(args, "windowRef");
}

}  // namespace

ListRootsArgs decode_list_roots_args(Json const& args) { return ListRootsArgs{.pid = unsigned_arg(args, "pid")}; }

OpenBrowserLocationArgs decode_open_browser_location_args(Json const& args) {
  return OpenBrowserLocationArgs{.app_name = text_arg(args, "appName"), .url = text_arg(args, "url")};
}

FocusWindowArgs decode_focus_window_args(Json const& args) { return FocusWindowArgs{.ref = root_reference(args)}; }

WaitForArgs decode_wait_for_args(Json const& args) {
  return WaitForArgs{
      .timeout_ms = unsigned_arg(args, "timeoutMs"),
      .text = text_arg(args, "text"),
      .role = text_arg(args, "role"),
      .value = text_arg(args, "value"),
      .gone = flag_arg(args, "gone").value_or(false),
      .scope_exact = flag_arg(args, "scopeExact").value_or(false),
      .scope_ref = text_arg(args, "scopeRef"),
      .look_id = text_arg(args, "lookId"),
      .window_id = window_id_arg(args, "windowId"),
      .root_ref = root_reference(args),
      .pid = unsigned_arg(args, "pid"),
  };
}

ReadTextArgs decode_read_text_args(Json const& args) {
  return ReadTextArgs{
      .look_id = text_arg(args, "lookId"),
      .element_ref = text_arg(args, "elementRef"),
      .offset = unsigned_arg(args, "offset"),
      .limit = unsigned_arg(args, "limit"),
  };
}

LookArgs decode_look_args(Json const& args) {
  return LookArgs{
      .root_ref = root_reference(args),
      .window_id = window_id_arg(args, "windowId"),
      .include_image = flag_arg(args, "includeImage") != false,
      .max_dimension = unsigned_arg(args, "maxDimension"),
      .read_text = text_arg(args, "readText"),
      .scope_ref = text_arg(args, "scopeRef"),
      .base_look_id = text_arg(args, "baseLookId"),
  };
}

}  // namespace pf
