/*
 * Turns a flat list of element snapshots into one nested JSON outline in image coordinates.
 * build_outline first converts the snapshots to records, which also fills the table of element
 * references, then finds parents by runtime id text, and last copies the records into a tree under
 * a root node. Index i means the same element in the snapshots, the links and the child lists, so
 * their order must not change between the steps. promote_scope works on an outline root and puts
 * its first child in its place.
 */
#include "outline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace pf {
namespace {

Json const* member(Json const& object, char const* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto const it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_or_empty(Json const& object, char const* key) {
  Json const* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string{};
}

std::optional<std::string> text_of(Json const& object, char const* key) {
  Json const* value = member(object, key);
  if (value && value->is_string()) {
    return value->get<std::string>();
  }
  return std::nullopt;
}

std::optional<double> number_of(Json const& object, char const* key) {
  Json const* value = member(object, key);
  if (value && value->is_number()) {
    return value->get<double>();
  }
  return std::nullopt;
}

bool flag_of(Json const& object, char const* key) {
  Json const* value = member(object, key);
  return value && value->is_boolean() && value->get<bool>();
}

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Zero stands for a missing id, a value that is not an integer, or one above the signed 64-bit
// maximum. The unsigned test comes first because the library's integer test also accepts unsigned
// values.
std::int64_t window_id_of(Json const& record) {
  Json const* value = member(record, "windowId");
  if (!value) {
    return 0;
  }
  if (value->is_number_unsigned()) {
    auto const id = value->get<std::uint64_t>();
    return id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(id) : 0;
  }
  if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  return 0;
}

}  // namespace

// Cutting through an unsigned 32-bit value keeps the bits: 4294967295 becomes -1 and 4294967301
// becomes 5. An unsigned entry above the signed 64-bit maximum is skipped, not cut, so the result
// can be shorter than the array.
std::vector<std::int32_t> json_runtime_id(Json const& value) {
  std::vector<std::int32_t> numbers;
  if (!value.is_array()) {
    return numbers;
  }
  for (Json const& entry : value) {
    if (entry.is_number_unsigned()) {
      auto const n = entry.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        numbers.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
      }
    } else if (entry.is_number_integer()) {
      numbers.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(entry.get<std::int64_t>())));
    }
  }
  return numbers;
}

ElementLink build_element_record(RecordContext& context, Json const& snapshot) {
  Json capabilities = Json::object();
  if (Json const* found = member(snapshot, "capabilities"); found && found->is_object()) {
    capabilities = *found;
  }
  // The fallback is read only when the first key is absent. A false or non-boolean value under the
  // first key settles the answer as false, whatever the fallback holds.
  auto const capability = [&](char const* key, char const* fallback) {
    Json const* value = member(capabilities, key);
    if (!value && fallback) {
      value = member(capabilities, fallback);
    }
    return value && value->is_boolean() && value->get<bool>();
  };
  bool const password = flag_of(snapshot, "isPassword");
  std::string const snapshot_ref = text_or_empty(snapshot, "ref");
  std::string const ref = snapshot_ref.empty() ? std::string{} : fmt::format("win:{}:{}", context.look_id, snapshot_ref);
  std::string const role_text = text_of(snapshot, "role").value_or("unknown");

  Json bounds = Json::object();
  if (Json const* found = member(snapshot, "bounds"); found && found->is_object()) {
    bounds = *found;
  }
  double const sx = number_of(bounds, "x").value_or(0);
  double const sy = number_of(bounds, "y").value_or(0);
  // Sizes are raised to at least 1 before scaling, so an element of zero width at scale 0.5 gets a
  // rect 0.5 wide. The short key is tried when the long one is missing or not a number.
  double const sw = std::max(number_of(bounds, "width").or_else([&] { return number_of(bounds, "w"); }).value_or(1), 1.0);
  double const sh = std::max(number_of(bounds, "height").or_else([&] { return number_of(bounds, "h"); }).value_or(1), 1.0);
  // Positions are taken relative to the image's corner first and scaled after: x 300 with origin
  // 100 and scale 0.5 gives 100. A result that is not finite becomes null, as JSON has no form for
  // it.
  Json const rect = {{"x", finite_or_null((sx - context.origin_x) * context.scale_x)},
                     {"y", finite_or_null((sy - context.origin_y) * context.scale_y)},
                     {"w", finite_or_null(context.scale_x * sw)},
                     {"h", finite_or_null(context.scale_y * sh)}};

  // A password field's value never leaves the snapshot: not in the record, the text list nor the entry.
  std::string value;
  std::string display;
  // The label stands in as the shown text of a password field and of an element whose value is
  // missing or empty; `value` stays empty in both cases.
  if (password) {
    display = text_or_empty(snapshot, "label");
  } else if (auto const v = text_of(snapshot, "value"); v && !v->empty()) {
    value = *v;
    display = *v;
  } else {
    display = text_or_empty(snapshot, "label");
  }

  Json node = Json::object();
  node["ref"] = ref;
  node["role"] = role_text;
  node["subrole"] = text_or_empty(snapshot, "className");
  node["identifier"] = text_or_empty(snapshot, "automationId");
  node["title"] = text_or_empty(snapshot, "label");
  node["description"] = text_or_empty(snapshot, "className");
  node["value"] = value;
  node["actions"] = Json::array();
  node["canPress"] = capability("canPress", "canInvoke");
  node["canFocus"] = capability("isKeyboardFocusable", nullptr);
  node["canSetValue"] = capability("canSetValue", "canEditText");
  node["canScroll"] = capability("canScroll", nullptr);
  node["canIncrement"] = false;
  node["canDecrement"] = false;
  node["isTextInput"] = role_text == "document" || role_text == "edit";
  node["rect"] = rect;
  node["focused"] = false;
  node["offscreen"] = capability("isOffscreen", nullptr);
  node["pictureOnly"] = false;
  node["truncated"] = flag_of(snapshot, "truncated");
  node["text"] = display.empty() ? Json::array()
                                 : Json::array({Json{{"string", display}, {"confidence", 1}, {"rect", rect}}});
  node["children"] = Json::array();

  // The key is tested first because indexing a const JSON object with a missing key is undefined.
  auto const runtime_id = json_runtime_id(member(snapshot, "runtimeId") ? snapshot["runtimeId"] : Json());
  auto const parent_id = json_runtime_id(member(snapshot, "parentRuntimeId") ? snapshot["parentRuntimeId"] : Json());
  // The entry keeps the screen position and the raised size, not the scaled rect of the node. A
  // reference that occurs twice keeps the data of the later snapshot, and an element without one
  // is left out of the table but stays in the outline.
  if (!ref.empty() && context.element_refs) {
    (*context.element_refs)[ref] = ElementRefEntry{
        .automationId = text_or_empty(snapshot, "automationId"),
        .classPair = fmt::format("{} {}", text_or_empty(snapshot, "className"), text_or_empty(context.root_record, "subrole")),
        .runtimeId = runtime_id,
        .windowId = window_id_of(context.root_record),
        .x = sx,
        .y = sy,
        .width = sw,
        .height = sh,
        .isPassword = password,
        .canPress = node["canPress"].get<bool>(),
        .canSetValue = node["canSetValue"].get<bool>(),
        .canScroll = node["canScroll"].get<bool>(),
    };
  }
  return ElementLink{runtime_id_text(runtime_id), runtime_id_text(parent_id), std::move(node)};
}

std::vector<ElementLink> build_element_records(RecordContext& context, std::vector<Json> const& snapshots) {
  std::vector<ElementLink> links;
  links.reserve(snapshots.size());
  for (Json const& snapshot : snapshots) {
    links.push_back(build_element_record(context, snapshot));
  }
  return links;
}

// Copies a record and fills its children by recursion. `path` holds the indices from the top-level
// element down to the caller and is restored before returning, so siblings see the same ancestors.
// With kOutlineDepth at 64, the 65th node on a path is still emitted, but marked truncated and
// left without children, as is an index that is already on the path.
Json build_subtree(std::size_t index, std::vector<ElementLink> const& links,
                   std::vector<std::vector<std::size_t>> const& children, std::vector<std::size_t>& path) {
  Json node = links[index].node;
  if (path.size() >= kOutlineDepth || std::ranges::find(path, index) != path.end()) {
    node["truncated"] = true;
    return node;
  }
  path.push_back(index);
  Json built = Json::array();
  for (std::size_t const child : children[index]) {
    built.push_back(build_subtree(child, links, children, path));
  }
  node["children"] = std::move(built);
  path.pop_back();
  return node;
}

Outline build_outline(std::string const& reference, std::string const& look_id, std::string const& kind,
                      Json const& root_record, std::vector<Json> const& snapshots, OutlineGeometry const& geometry) {
  Outline outline;
  // The frame size is raised to at least 1, which keeps the division defined for an empty frame.
  // An image 800 wide of a frame 1600 wide gives scale 0.5. The context writes references straight
  // into `outline`.
  RecordContext context{
      .origin_x = geometry.frame_x,
      .origin_y = geometry.frame_y,
      .scale_x = geometry.image_width / std::max(geometry.frame_width, 1.0),
      .scale_y = geometry.image_height / std::max(geometry.frame_height, 1.0),
      .look_id = look_id,
      .root_record = root_record,
      .element_refs = &outline.element_refs,
  };
  std::vector<ElementLink> const links = build_element_records(context, snapshots);

  // Empty keys stay out of the index, so an element with an empty parent key finds no parent. If
  // two elements share a key, the later one receives the children.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (!links[i].key.empty()) {
      index[links[i].key] = i;
    }
  }
  std::vector<std::vector<std::size_t>> children(links.size());
  std::vector<std::size_t> top_level;
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto const parent = index.find(links[i].parent_key);
    // An element whose parent is not in the list, or that names itself as parent, goes to the top
    // level instead of being lost. Walking by index keeps siblings in snapshot order.
    if (parent != index.end() && parent->second != i) {
      children[parent->second].push_back(i);
    } else {
      top_level.push_back(i);
    }
  }
  Json top = Json::array();
  for (std::size_t const i : top_level) {
    std::vector<std::size_t> path;
    top.push_back(build_subtree(i, links, children, path));
  }

  Json root = Json::object();
  root["ref"] = reference;
  root["role"] = text_of(root_record, "role").value_or("Window");
  root["subrole"] = text_or_empty(root_record, "subrole");
  root["identifier"] = "";
  root["title"] = text_of(root_record, "title").value_or(kind == "menu" ? "Menu" : "Window");
  root["description"] = "";
  root["value"] = "";
  root["actions"] = Json::array();
  for (char const* key : {"canPress", "canFocus", "canSetValue", "canScroll", "canIncrement", "canDecrement", "isTextInput"}) {
    root[key] = false;
  }
  root["rect"] = {{"x", 0}, {"y", 0}, {"w", geometry.image_width}, {"h", geometry.image_height}};
  root["focused"] = flag_of(root_record, "isFocused");
  root["offscreen"] = false;
  root["pictureOnly"] = false;
  root["truncated"] = false;
  root["text"] = Json::array();
  root["children"] = std::move(top);
  outline.root = std::move(root);
  return outline;
}

// The root's own fields are dropped when it has children: the first child takes the scope's
// reference and adopts the others. With children A, B and C, the result is A holding its own
// children, then B and C. Without children, the root itself is returned under the scope's
// reference.
Json promote_scope(Json root, std::string const& scope_ref) {
  Json children = Json::array();
  if (root.is_object()) {
    if (auto const it = root.find("children"); it != root.end() && it->is_array()) {
      children = std::move(*it);
      *it = Json::array();
    }
  }
  if (children.empty()) {
    root["ref"] = scope_ref;
    root["truncated"] = false;
    return root;
  }
  Json first = std::move(children[0]);
  first["ref"] = scope_ref;
  if (children.size() > 1) {
    if (auto const own = first.find("children"); own != first.end() && own->is_array()) {
      for (std::size_t i = 1; i < children.size(); ++i) {
        own->push_back(std::move(children[i]));
      }
    }
  }
  return first;
}

}  // namespace pf
