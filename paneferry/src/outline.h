#pragma once

#include "protocol.h"
#include "refs.h"

#include <map>
#include <string>
#include <vector>

namespace pf {

inline constexpr std::size_t kOutlineDepth = 64;

// What converting the element snapshots of one look shares.
struct RecordContext {
  double origin_x = 0, origin_y = 0;  // screen position of the image's top-left corner
  double scale_x = 1, scale_y = 1;    // image pixels per screen pixel
  std::string look_id;
  Json root_record = Json::object();
  std::map<std::string, ElementRefEntry>* element_refs = nullptr;
};

struct ElementLink {
  std::string key;         // runtime id text of the element
  std::string parent_key;  // runtime id text of its parent
  Json node;
};

// A JSON value read as runtime id numbers: integer entries keep their low 32 bits, anything else is skipped.
std::vector<std::int32_t> json_runtime_id(Json const& value);

// The outline node of one snapshot; registers its reference in the context's element references.
ElementLink build_element_record(RecordContext& context, Json const& snapshot);
std::vector<ElementLink> build_element_records(RecordContext& context, std::vector<Json> const& snapshots);

struct OutlineGeometry {
  double frame_x = 0, frame_y = 0;
  double image_width = 1, image_height = 1;
  double frame_width = 1, frame_height = 1;
};

struct Outline {
  Json root;
  std::map<std::string, ElementRefEntry> element_refs;
};

Outline build_outline(std::string const& reference, std::string const& look_id, std::string const& kind,
                      Json const& root_record, std::vector<Json> const& snapshots, OutlineGeometry const& geometry);

Json build_subtree(std::size_t index, std::vector<ElementLink> const& links,
                   std::vector<std::vector<std::size_t>> const& children, std::vector<std::size_t>& path);

Json promote_scope(Json root, std::string const& scope_ref);

}  // namespace pf
