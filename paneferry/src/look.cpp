/*
 * Answers a look: it finds the requested root among the cached root records, gathers its elements
 * with or without a picture, turns them into an outline under a new look id, and stores that look
 * so that later requests can resolve its references. A scoped look replaces the elements with the
 * subtree below one earlier reference and takes over the geometry of the look that owns it. The
 * shared state is locked only for short copies and updates, and the capture works on those copies.
 * The id must exist before the outline is built, and the look must be stored before it is recorded
 * as the last one.
 */
#include "look.h"

#include "capture.h"
#include "outline.h"
#include "roots.h"
#include "window_elements.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace pf {
namespace {

// The look's arguments after its checks, with their defaults and bounds.
struct LookPlan {
  std::optional<std::string> root_ref;
  std::optional<std::int64_t> window_id;
  bool include_image = true;
  // Left empty when the request sets no limit, and passed on to the capture that way.
  std::optional<std::uint32_t> max_dimension;
  std::string read_text = "auto";
  std::optional<std::string> scope_ref;
  std::optional<std::string> base_look_id;
};

// Applies defaults and bounds and refuses a request that names neither a root nor a window, so the
// code after it can rely on having at least one of the two.
HelperResult<LookPlan> plan_look(LookArgs const& args) {
  LookPlan out;
  out.root_ref = args.root_ref;
  out.window_id = args.window_id;
  out.include_image = args.include_image;
  if (args.max_dimension) {
    // The clamp runs on 64 bits before the value is narrowed, so a huge request ends at the cap
    // instead of wrapping round to a small number. A request of 0 becomes 1.
    out.max_dimension = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*args.max_dimension, 1, kLookMaxDimensionCap));
  }
  if (args.read_text) {
    if (*args.read_text != "auto" && *args.read_text != "always" && *args.read_text != "never") {
      return helper_failure(HelperErrorCode::invalid_request, "readText must be auto, always, or never");
    }
    out.read_text = *args.read_text;
  }
  out.scope_ref = args.scope_ref;
  out.base_look_id = args.base_look_id;
  if (!out.root_ref && !out.window_id) {
    return helper_failure(HelperErrorCode::invalid_request, "look requires rootRef or windowId");
  }
  return out;
}

std::optional<std::string> look_record_text(Json const& record, char const* key) {
  if (auto const it = record.find(key); it != record.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<double> look_number(Json const& object, char const* key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  if (auto const it = object.find(key); it != object.end() && it->is_number()) {
    return it->get<double>();
  }
  return std::nullopt;
}

// Either identifier is enough: a record whose references differ from root_ref still matches when
// its window id agrees.
bool look_root_matches(Json const& record, LookPlan const& args) {
  if (!record.is_object()) {
    return false;
  }
  if (args.root_ref && (look_record_text(record, "rootRef") == args.root_ref || look_record_text(record, "windowRef") == args.root_ref)) {
    return true;
  }
  // Without this guard, a record whose id signed_value cannot read would equal a request that gave
  // no window id, as both would be empty.
  if (args.window_id) {
    if (auto const id = record.find("windowId"); id != record.end() && signed_value(*id) == args.window_id) {
      return true;
    }
  }
  return false;
}

struct LookFrame {
  double x = 0, y = 0, width = 1, height = 1;
};

// Sizes may be stored as w and h or as width and height, with the short names winning. A missing
// frame, or one that is not an object, ends as 1 by 1 at the origin, and the minimum of 1 keeps
// zero and negative sizes out of the outline's geometry.
LookFrame look_frame(Json const& record) {
  Json const points = record.contains("framePoints") ? record["framePoints"] : Json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
  LookFrame frame;
  frame.x = look_number(points, "x").value_or(0);
  frame.y = look_number(points, "y").value_or(0);
  frame.width = look_number(points, "w").value_or(look_number(points, "width").value_or(1));
  frame.height = look_number(points, "h").value_or(look_number(points, "height").value_or(1));
  frame.width = std::max(frame.width, 1.0);
  frame.height = std::max(frame.height, 1.0);
  return frame;
}

std::uint64_t look_elapsed_ms(Clock& clock, std::chrono::steady_clock::time_point since) {
  auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
  // A negative difference is reported as 0, since the cast to unsigned would turn it into an
  // enormous duration.
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// Wall-clock time for the capturedAt field; the durations come from the desktop's steady clock
// instead, so the two must not be mixed.
double look_seconds_since_epoch() {
  auto const since = std::chrono::system_clock::now().time_since_epoch();
  double const seconds = std::chrono::duration<double>(since).count();
  return seconds > 0 ? seconds : 0.0;
}

}  // namespace

HelperResult<Json> run_look(HelperContext& context, Json const& args) { return run_look(context, decode_look_args(args)); }

HelperResult<Json> run_look(HelperContext& context, LookArgs const& request_args) {
  Clock& clock = context.desktop.clock();
  auto const started = clock.now();
  auto const args = plan_look(request_args);
  if (!args) {
    return std::unexpected(args.error());
  }

  // The first look of a fresh helper lists the roots itself; what it reports does not matter here.
  bool cache_empty = false;
  {
    // The lock ends with this block, so it is not held while list_roots runs.
    auto lock = lock_helper_state(context.state);
    if (!lock) {
      return std::unexpected(lock.error());
    }
    cache_empty = (*lock)->rootsCache.empty();
  }
  // A failed listing is not reported as such: the cache stays empty and the search below answers
  // "Root not found".
  if (cache_empty) {
    (void)list_roots(context, Json::object());
  }
  // Working on copies lets the capture take its time without blocking other requests. key and
  // record below refer into this local cache, so they stay valid even if another request replaces
  // the shared one.
  ReferenceTables tables;
  std::map<std::string, Json> cache;
  {
    auto lock = lock_helper_state(context.state);
    if (!lock) {
      return std::unexpected(lock.error());
    }
    tables = (*lock)->refs;
    cache = (*lock)->rootsCache;
  }

  // The first match in key order wins, which matters when the root reference and the window id of
  // one request fit different records.
  auto const found = std::ranges::find_if(cache, [&](auto const& entry) { return look_root_matches(entry.second, *args); });
  if (found == cache.end()) {
    return helper_failure(HelperErrorCode::target_not_found, "Root not found");
  }
  std::string const& key = found->first;
  Json const& record = found->second;
  std::string const root_ref = look_record_text(record, "rootRef").value_or(key);
  std::string const kind = look_record_text(record, "kind").value_or("window");
  // Menus are described without a picture even when the request asks for one.
  bool const want_image = args->include_image && kind != "menu";
  LookFrame const frame = look_frame(record);

  auto const capture_started = clock.now();
  std::vector<Json> records;
  double image_width = frame.width;
  double image_height = frame.height;
  std::optional<Json> image;
  std::string state_id;
  if (!want_image) {
    // On this path an unparsable or unknown reference just leaves the element list empty and the
    // look goes on, whereas the image path below refuses a malformed one.
    if (auto const number = parse_window_ref(root_ref)) {
      if (auto const window = window_handle_for_ref(tables, *number)) {
        records = extract_window_elements_or_empty(context.desktop, *window, tables);
      }
    }
  } else {
    auto const number = parse_window_ref(root_ref);
    if (!number) {
      return helper_failure(HelperErrorCode::invalid_request, fmt::format("Invalid root ref '{}'", root_ref));
    }
    auto captured = capture_window_png(context.desktop, context.state_ids, tables, *number, !args->scope_ref, args->max_dimension);
    if (!captured) {
      return std::unexpected(captured.error());
    }
    if (auto const capture = captured->find("capture"); capture != captured->end() && capture->is_object()) {
      // The frame's size stands in when the capture gives none, and the minimum of 1 applies here
      // as well.
      image_width = std::max(look_number(*capture, "width").value_or(frame.width), 1.0);
      image_height = std::max(look_number(*capture, "height").value_or(frame.height), 1.0);
      if (auto const data = capture->find("imageBase64"); data != capture->end() && data->is_string()) {
        // The data is PNG, as mimeType says, although the field is called jpegBase64.
        image = Json{{"jpegBase64", *data}, {"mimeType", "image/png"}, {"width", image_width}, {"height", image_height}};
      }
      state_id = look_record_text(*capture, "stateId").value_or("");
    }
    // For a scoped look these records are only provisional, as the subtree replaces them further
    // down.
    if (auto const targets = captured->find("axTargets"); targets != captured->end() && targets->is_array()) {
      records = targets->get<std::vector<Json>>();
    }
  }
  std::uint64_t const capture_ms = look_elapsed_ms(clock, capture_started);

  std::int64_t window_id = 0;
  if (auto const id = record.find("windowId"); id != record.end()) {
    window_id = signed_value(*id).value_or(0);
  }

  std::optional<Look> owner;
  if (args->scope_ref) {
    auto scope = resolve_scope(context.state, *args->scope_ref, args->base_look_id);
    // The reference has to resolve and also belong to the window being looked at; otherwise
    // elements of one window would be filed under another.
    if (!scope || scope->second.windowId != window_id) {
      return helper_failure(HelperErrorCode::stale_ref, "Scope ref is stale or outside the target root");
    }
    auto subtree = extract_scope_elements(context.desktop, static_cast<WindowHandle>(window_id), scope->second.runtimeId,
                                          scope->second.automationId, tables);
    if (!subtree) {
      return std::unexpected(classify_uia_error(std::move(subtree.error())));
    }
    records = std::move(*subtree);
    owner = std::move(scope->first);
  }

  // Taken only after the capture and the scope lookup, so a look that fails in either uses up no
  // id.
  auto const look_id = next_look_id(context.state);
  if (!look_id) {
    return std::unexpected(look_id.error());
  }
  auto const describe_started = clock.now();
  Outline outline = build_outline(args->scope_ref.value_or(root_ref), *look_id, kind, record, records,
                                  OutlineGeometry{.frame_x = frame.x,
                                                  .frame_y = frame.y,
                                                  .image_width = image_width,
                                                  .image_height = image_height,
                                                  .frame_width = frame.width,
                                                  .frame_height = frame.height});
  if (args->scope_ref) {
    outline.root = promote_scope(std::move(outline.root), *args->scope_ref);
    // The owning look's references stay usable under the new id; on a clash the owner's entry wins.
    for (auto const& [ref, entry] : owner->elementRefs) {
      outline.element_refs.insert_or_assign(ref, entry);
    }
  }
  std::uint64_t const describe_ms = look_elapsed_ms(clock, describe_started);

  Look look;
  look.elementRefs = std::move(outline.element_refs);
  if (auto const pid = record.find("pid"); pid != record.end()) {
    look.pid = unsigned_value(*pid).value_or(0);
  }
  look.windowId = window_id;
  // The references merged in from the owner were made against its geometry, so a scoped look keeps
  // that frame, image size and image flag rather than its own.
  if (owner) {
    look.originX = owner->originX;
    look.originY = owner->originY;
    look.frameWidth = owner->frameWidth;
    look.frameHeight = owner->frameHeight;
    look.imageWidth = owner->imageWidth;
    look.imageHeight = owner->imageHeight;
    look.hasImage = owner->hasImage;
  } else {
    look.originX = frame.x;
    look.originY = frame.y;
    look.frameWidth = frame.width;
    look.frameHeight = frame.height;
    look.imageWidth = image_width;
    look.imageHeight = image_height;
    look.hasImage = image.has_value();
  }
  // Copies look, so it has to come before the next statement moves look into the store.
  LastLookState last{*look_id, root_ref, args->scope_ref, state_id, look};
  if (auto stored = store_look(context.state, *look_id, std::move(look)); !stored) {
    return std::unexpected(stored.error());
  }
  {
    auto lock = lock_helper_state(context.state);
    if (!lock) {
      return std::unexpected(lock.error());
    }
    // Two looks finishing together: the one with the higher number is the newer.
    auto const number_of = [](std::string const& id) { return std::stoull(id.substr(id.find('_') + 1)); };
    // The ids are compared as numbers because text order would put a suffix of 10 before 9. The
    // digits after the first underscore are used; an id without one is parsed whole, since npos +
    // 1 wraps to 0.
    if (!(*lock)->lastLook || number_of((*lock)->lastLook->lookId) < number_of(last.lookId)) {
      (*lock)->lastLook = std::move(last);
    }
  }

  Json window{
      {"windowId", window_id},
      {"rootRef", root_ref},
      {"kind", kind},
      {"framePoints", {{"x", frame.x}, {"y", frame.y}, {"w", frame.width}, {"h", frame.height}}},
      {"scaleFactor", look_number(record, "scaleFactor").value_or(1.0)},
      {"isModal", record.contains("isModal") && record["isModal"].is_boolean() && record["isModal"].get<bool>()},
      {"role", look_record_text(record, "role").value_or("Window")},
      {"subrole", look_record_text(record, "subrole").value_or("")},
  };
  if (record.contains("metadata")) {
    window["metadata"] = record["metadata"];
  }
  Json result{
      {"lookId", *look_id},
      {"outline", std::move(outline.root)},
      {"readText", {{"requested", args->read_text}, {"executed", false}}},
      {"window", std::move(window)},
  };
  // The image key is left out altogether when there is no picture, so clients must test for its
  // presence.
  if (image) {
    result["image"] = std::move(*image);
  }
  result["capturedAt"] = look_seconds_since_epoch();
  // totalMs also covers listing the roots, waiting for locks and reading a scope's subtree, so it
  // can exceed captureMs and describeMs together.
  result["timings"] = Json{{"captureMs", capture_ms}, {"describeMs", describe_ms}, {"readTextMs", std::uint64_t{0}}, {"totalMs", look_elapsed_ms(clock, started)}};
  return result;
}

}  // namespace pf
