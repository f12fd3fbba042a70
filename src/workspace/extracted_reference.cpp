/*
 * Builds the JSON reply for an extracted reference, copying its members without altering them.
 */
#include "workspace/extracted_reference.h"

namespace orv {

OrderedJson extracted_reference_json(ExtractedReference const& reference) {
  OrderedJson reply = OrderedJson::object();
  reply["path"] = reference.path;
  reply["kind"] = reference.kind;
  reply["text"] = reference.text;
  reply["truncated"] = reference.truncated;
  reply["warnings"] = reference.warnings;
  // A missing image is sent as null, so the member is still there.
  reply["imageDataUrl"] = reference.image_data_url ? OrderedJson(*reference.image_data_url) : OrderedJson(nullptr);
  return reply;
}

}  // namespace orv
