#pragma once

#include "protocol.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pf {

// The typed arguments of the commands, decoded from a request's `args` at the protocol boundary, so the
// command bodies read no request JSON. Decoding never fails: a body refuses from these fields, in the order
// its checks are made. A root reference is `rootRef` whenever that key is present (a value of the wrong kind
// then hides `windowRef`), else `windowRef`.

struct ListRootsArgs {
  std::optional<std::uint64_t> pid;
};

struct FocusWindowArgs {
  std::optional<std::string> ref;
};

struct WaitForArgs {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> text;
  std::optional<std::string> role;
  std::optional<std::string> value;
  bool gone = false;
  bool scope_exact = false;
  std::optional<std::string> scope_ref;
  std::optional<std::string> look_id;
  std::optional<std::int64_t> window_id;
  std::optional<std::string> root_ref;
  std::optional<std::uint64_t> pid;
};

struct ReadTextArgs {
  std::optional<std::string> look_id;
  std::optional<std::string> element_ref;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

struct LookArgs {
  std::optional<std::string> root_ref;
  std::optional<std::int64_t> window_id;
  bool include_image = true;
  std::optional<std::uint64_t> max_dimension;  // as given; the look clamps it
  std::optional<std::string> read_text;        // as given; the look checks it
  std::optional<std::string> scope_ref;
  std::optional<std::string> base_look_id;
};

struct OpenBrowserLocationArgs {
  std::optional<std::string> app_name;
  std::optional<std::string> url;
};

ListRootsArgs decode_list_roots_args(Json const& args);
OpenBrowserLocationArgs decode_open_browser_location_args(Json const& args);
FocusWindowArgs decode_focus_window_args(Json const& args);
WaitForArgs decode_wait_for_args(Json const& args);
ReadTextArgs decode_read_text_args(Json const& args);
LookArgs decode_look_args(Json const& args);

}  // namespace pf
