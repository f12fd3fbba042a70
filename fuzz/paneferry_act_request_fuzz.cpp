// paneferry's act arguments: a request line read as the helper reads it, then its args as an act request and
// as an actBatch on a desktop with no looks, which must refuse without touching anything.
#include "act.h"
#include "fuzz_check.h"
#include "protocol.h"
#include "sim_desktop.h"
#include "text.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace pf;
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  if (!is_valid_utf8(bytes)) {
    return 0;
  }
  auto const request = parse_request(trim_unicode_whitespace(bytes));
  if (!request) {
    return 0;
  }
  Json const& args = request->args;
  if (auto const parsed = parse_act_request(args)) {
    ORV_FUZZ_CHECK(!parsed->lookId.empty() && !parsed->action.empty());
    if (parsed->params.is_object() && parsed->params.contains("path")) {
      Json const path = resolve_drag_path(parsed->params["path"], Look{});
      ORV_FUZZ_CHECK(path.is_array());
      for (Json const& point : path) {
        ORV_FUZZ_CHECK(point["x"].is_number() && point["y"].is_number());
      }
    }
  } else {
    ORV_FUZZ_CHECK(parsed.error().code == HelperErrorCode::invalid_request);
  }

  static SimDesktop desktop;
  HelperContext context(desktop);
  Json const actions = args.is_object() && args.contains("actions") ? args["actions"] : Json();
  (void)batch_needs_physical_input(actions, {});
  auto const batch = run_act_batch(context, args);
  ORV_FUZZ_CHECK(!batch);  // no look is stored, so nothing may run
  ORV_FUZZ_CHECK(batch.error().code == HelperErrorCode::invalid_request || batch.error().code == HelperErrorCode::stale_look);
  auto const act = run_act(context, args);
  ORV_FUZZ_CHECK(!act);
  ORV_FUZZ_CHECK(act.error().code == HelperErrorCode::invalid_request || act.error().code == HelperErrorCode::stale_look);
  ORV_FUZZ_CHECK(desktop.input_calls().empty());
  return 0;
}
